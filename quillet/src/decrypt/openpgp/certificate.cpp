// Certificates: key and signature packets and fingerprints, parsed into
// `Certificate`s (validation is in certificate_validation.cpp).
#include <algorithm>

#include "internal.hpp"

namespace openpgp {

using internal::Cursor;
using internal::fail;
using internal::Tag;

namespace {

// The high nibble goes first, so 0x4F gives "4F". Letters come out in upper case.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 0x0f]);
    }
    return s;
}

Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Drops leading zero octets, so two encodings of the same number are stored as equal bytes.
Bytes mpi_value(std::span<const std::uint8_t> s) { return to_bytes(internal::strip_leading_zeros(s)); }

}  // namespace

std::string KeyId::hex() const { return to_hex(bytes); }
std::string Fingerprint::hex() const { return to_hex(this->bytes); }

// Version 4 takes the last eight octets of the fingerprint, other versions the first eight. A
// fingerprint shorter than eight octets gives a default KeyId, so callers that compare IDs have to
// check the length first, as Recipient::aliases does.
KeyId Fingerprint::key_id() const {
    KeyId id;
    if (bytes.size() < 8) return id;
    if (version == 4)
        std::copy(bytes.end() - 8, bytes.end(), id.bytes.begin());
    else
        std::copy(bytes.begin(), bytes.begin() + 8, id.bytes.begin());
    return id;
}

// Size used by the policy's minimum for RSA, and 0 for algorithms it does not handle.
std::size_t PublicKey::bits() const {
    switch (algorithm) {
        case PublicKeyAlgorithm::RsaEncryptSign:
        case PublicKeyAlgorithm::RsaEncryptOnly:
        case PublicKeyAlgorithm::RsaSignOnly: {
            auto n = internal::strip_leading_zeros(rsa_n);
            if (n.empty()) return 0;
            // Whole octets below the top one count eight bits each, then the loop adds the
            // significant bits of the top octet. With 256 octets and a top octet of 0x80 this is
            // 2040 + 8 = 2048; with 0x7F it is 2047, which falls short of the 2048-bit minimum.
            std::size_t bits = (n.size() - 1) * 8;
            for (auto top = n[0]; top != 0; top = static_cast<std::uint8_t>(top >> 1)) ++bits;
            return bits;
        }
        case PublicKeyAlgorithm::Ecdh:
        case PublicKeyAlgorithm::Ecdsa:
        case PublicKeyAlgorithm::EddsaLegacy: return internal::curve_bits(curve);
        case PublicKeyAlgorithm::X25519:
        case PublicKeyAlgorithm::Ed25519: return 256;
        case PublicKeyAlgorithm::X448:
        case PublicKeyAlgorithm::Ed448: return 448;
        default: return 0;
    }
}

// True if the primary key or at least one subkey came from a secret key packet. This reflects the
// packet tag alone; whether the secret part is usable is not examined.
bool Certificate::has_secret_key_material() const {
    return primary_secret || std::ranges::any_of(subkeys, [](const Subkey& s) { return s.secret; });
}

bool Recipient::aliases(const Fingerprint& fingerprint) const {
    // The length test comes first because key_id() answers a short fingerprint with a default
    // KeyId, which could otherwise equal the handle. A key ID match is weaker than a fingerprint
    // match, since different keys can share an ID.
    if (const auto* id = std::get_if<KeyId>(&handle)) return fingerprint.bytes.size() >= 8 && fingerprint.key_id() == *id;
    if (const auto* fp = std::get_if<Fingerprint>(&handle)) return *fp == fingerprint;
    // A handle that holds neither form matches no key.
    return false;
}

namespace internal {

// Reads the public part of a key packet and computes its fingerprint. `consumed` tells the caller
// where that part ends, which matters for secret key packets, where more data follows. It is set
// only on success.
Result<PublicKey> parse_public_key(std::span<const std::uint8_t> body, std::size_t& consumed) {
    Cursor c(body);
    PublicKey key;
    auto version = c.u8();
    if (!version) return fail(ErrorKind::Malformed, "empty key packet");
    key.version = *version;
    if (key.version != 4 && key.version != 6) {
        // Kept so that a certificate with an odd subkey still parses; such a
        // key is never used.
        consumed = body.size();
        key.body = to_bytes(body);
        return key;
    }
    auto created = c.u32();
    auto algorithm = c.u8();
    if (!created || !algorithm) return fail(ErrorKind::Malformed, "truncated key packet");
    key.creation_time = *created;
    key.algorithm = static_cast<PublicKeyAlgorithm>(*algorithm);
    // End of the key material as an offset into the body. Zero means that no end is known in
    // advance and that the cursor decides after the fields are read.
    std::size_t material_end = 0;
    if (key.version == 6) {
        auto octets = c.u32();
        // Checking against remaining() first keeps material_end inside the body, which the later
        // body.first(consumed) relies on.
        if (!octets || *octets > c.remaining()) return fail(ErrorKind::Malformed, "bad v6 key material length");
        material_end = c.position() + *octets;
    }
    // Turns a failed cursor read into a Malformed error, so that each field below can be read and
    // checked in the same way.
    auto need = [](auto v) -> Result<std::span<const std::uint8_t>> {
        if (!v) return fail(ErrorKind::Malformed, "truncated key material");
        return *v;
    };
    auto read_oid = [&]() -> Result<void> {
        auto len = c.u8();
        // The one-octet lengths 0 and 0xFF are reserved by the format and do not introduce a curve
        // OID.
        if (!len || *len == 0 || *len == 0xff) return fail(ErrorKind::Malformed, "bad curve OID");
        auto oid = need(c.take(*len));
        if (!oid) return std::unexpected(oid.error());
        // The raw OID is kept next to the decoded curve, so the octets are still there whatever
        // curve_from_oid makes of them.
        key.curve_oid = to_bytes(*oid);
        key.curve = curve_from_oid(*oid);
        return {};
    };
    switch (key.algorithm) {
        case PublicKeyAlgorithm::RsaEncryptSign:
        case PublicKeyAlgorithm::RsaEncryptOnly:
        case PublicKeyAlgorithm::RsaSignOnly: {
            auto n = need(c.mpi());
            if (!n) return std::unexpected(n.error());
            auto e = need(c.mpi());
            if (!e) return std::unexpected(e.error());
            // RSA numbers are stored without leading zeros, whereas the elliptic curve point below
            // is stored as the cursor returns it, because it is an encoded point and not a plain
            // number.
            key.rsa_n = mpi_value(*n);
            key.rsa_e = mpi_value(*e);
            break;
        }
        case PublicKeyAlgorithm::Ecdsa:
        case PublicKeyAlgorithm::EddsaLegacy:
        case PublicKeyAlgorithm::Ecdh: {
            if (auto r = read_oid(); !r) return std::unexpected(r.error());
            auto q = need(c.mpi());
            if (!q) return std::unexpected(q.error());
            key.ecc_point = to_bytes(*q);
            if (key.algorithm == PublicKeyAlgorithm::Ecdh) {
                auto len = c.u8();
                // At least three octets are needed: a version, a hash and a key wrap algorithm,
                // read below as indexes 0 to 2. Shorter parameters would make those reads run past
                // the span.
                if (!len || *len < 3) return fail(ErrorKind::Malformed, "bad ECDH KDF parameters");
                auto kdf = need(c.take(*len));
                if (!kdf) return std::unexpected(kdf.error());
                if ((*kdf)[0] != 1) return fail(ErrorKind::Unsupported, "unsupported ECDH KDF parameter version");
                // The two algorithm numbers are stored unchecked here; encryption_key_accepted
                // decides which of them are usable.
                key.ecdh_kdf = EcdhKdf{static_cast<HashAlgorithm>((*kdf)[1]),
                                       static_cast<SymmetricAlgorithm>((*kdf)[2])};
            }
            break;
        }
        case PublicKeyAlgorithm::X25519:
        case PublicKeyAlgorithm::Ed25519:
        case PublicKeyAlgorithm::X448:
        case PublicKeyAlgorithm::Ed448: {
            // These algorithms use fixed-size raw keys without a length in front, so the size has
            // to come from the algorithm.
            std::size_t size = key.algorithm == PublicKeyAlgorithm::X25519    ? 32
                               : key.algorithm == PublicKeyAlgorithm::Ed25519 ? 32
                               : key.algorithm == PublicKeyAlgorithm::X448    ? 56
                                                                              : 57;
            auto raw = need(c.take(size));
            if (!raw) return std::unexpected(raw.error());
            key.native_key = to_bytes(*raw);
            break;
        }
        case PublicKeyAlgorithm::Dsa:
        case PublicKeyAlgorithm::Elgamal: {
            // Not supported, but parsed so that their fingerprints are right.
            const int count = key.algorithm == PublicKeyAlgorithm::Dsa ? 4 : 3;
            // DSA has four numbers and Elgamal three. Their values are dropped, but reading them
            // moves the cursor to the end of the key, and that position decides which octets enter
            // the fingerprint.
            for (int i = 0; i < count; ++i)
                if (!c.mpi()) return fail(ErrorKind::Malformed, "truncated key material");
            break;
        }
        default: {
            // Unknown algorithms: v4 keys do not say how long their material
            // is, so such a key ends the packet.
            if (key.version == 4) material_end = body.size();
            break;
        }
    }
    if (key.version == 6 || material_end != 0) {
        // For v6 keys the fields just read must not reach past the stated length. If 32 octets are
        // declared and the cursor advanced by 40, the packet is refused.
        if (material_end < c.position()) return fail(ErrorKind::Malformed, "key material overruns its length");
        consumed = material_end;
    } else {
        // For v4 keys with a known layout the key ends where the last field ended, so anything
        // behind it is left out.
        consumed = c.position();
    }
    // Only the public part is kept, so for the known layouts a secret key packet yields the same
    // fingerprint as its public counterpart. Signature hashes use this body too, so it has to stay
    // octet for octet as received.
    key.body = to_bytes(body.first(consumed));

    // v4: SHA-1 over 0x99, a two-octet length and the body; v6: SHA-256 over
    // 0x9B, a four-octet length and the body.
    Bytes prefix;
    HashAlgorithm hash{};
    if (key.version == 4) {
        // The length has to fit in two octets. A body of 269 octets gives the prefix 99 01 0D;
        // without this check a longer body would be hashed under a truncated length.
        // key_hash_input relies on the same limit.
        if (key.body.size() > 0xffff) return fail(ErrorKind::Malformed, "key packet too long");
        prefix = {0x99, static_cast<std::uint8_t>(key.body.size() >> 8), static_cast<std::uint8_t>(key.body.size())};
        hash = HashAlgorithm::Sha1;
    } else {
        const auto n = key.body.size();
        prefix = {0x9B, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        hash = HashAlgorithm::Sha256;
    }
    const std::span<const std::uint8_t> parts[] = {prefix, key.body};
    auto fp = digest(hash, parts);
    if (!fp) return std::unexpected(fp.error());
    key.fingerprint = Fingerprint{key.version, std::move(*fp)};
    // Derived last, because key_id() reads both the version and the octets of the fingerprint.
    key.key_id = key.fingerprint.key_id();
    return key;
}

namespace {

// Reads one subpacket area into `sig`. `hashed` tells whether the signature covers the area:
// times, key flags and the unknown-critical mark are taken only from a covered area, since anyone
// could alter the other one without breaking the signature. Malformed data is an error in either
// area.
Result<void> parse_subpackets(std::span<const std::uint8_t> area, bool hashed, Signature& sig) {
    Cursor c(area);
    while (!c.empty()) {
        // The loop condition guarantees at least one octet, so this read needs no check.
        auto first = c.u8();
        std::size_t len = 0;
        if (*first < 192) {
            len = *first;
        } else if (*first < 255) {
            auto second = c.u8();
            if (!second) return fail(ErrorKind::Malformed, "truncated subpacket length");
            // Two-octet form. First octet 193 and second 44 give (1 << 8) + 44 + 192 = 492. The
            // added 192 makes this range start where the one-octet form stops.
            len = ((std::size_t{*first} - 192) << 8) + *second + 192;
        } else {
            // A first octet of 255 announces a four-octet length.
            auto v = c.u32();
            if (!v) return fail(ErrorKind::Malformed, "truncated subpacket length");
            len = *v;
        }
        auto body = c.take(len);
        // The length includes the type octet, so a length of zero is malformed, and body[0] can be
        // read once this test has passed.
        if (!body || body->empty()) return fail(ErrorKind::Malformed, "bad subpacket");
        // The top bit marks the subpacket as critical and the other seven give the type: 0xA1 is
        // type 33, critical.
        const bool critical = ((*body)[0] & 0x80) != 0;
        const std::uint8_t type = (*body)[0] & 0x7f;
        auto data = body->subspan(1);
        bool known = true;
        switch (type) {
            case 2:  // signature creation time
                if (data.size() != 4) return fail(ErrorKind::Malformed, "bad creation time subpacket");
                if (hashed) sig.creation_time = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                                (std::uint32_t{data[2]} << 8) | data[3];
                break;
            case 3:  // signature expiration time
                if (data.size() != 4) return fail(ErrorKind::Malformed, "bad expiration subpacket");
                if (hashed) sig.expiration_seconds = (std::uint32_t{data[0]} << 24) |
                                                     (std::uint32_t{data[1]} << 16) |
                                                     (std::uint32_t{data[2]} << 8) | data[3];
                break;
            case 16:  // issuer key ID
                if (data.size() != 8) return fail(ErrorKind::Malformed, "bad issuer subpacket");
                // Issuer details are accepted from both areas. They only name a possible signer;
                // certificate validation checks each signature against the primary key without
                // consulting them.
                sig.issuer.emplace();
                std::copy(data.begin(), data.end(), sig.issuer->bytes.begin());
                break;
            case 27:  // key flags
                if (hashed && !data.empty()) sig.key_flags = data[0];
                // Empty flags are stored as 0, which stays distinct from a missing subpacket.
                // Validation treats both as giving no permission to encrypt.
                if (hashed && data.empty()) sig.key_flags = 0;
                break;
            case 33:  // issuer fingerprint
                // The first octet is the key version and the rest the fingerprint. Shorter data is
                // passed over without an error.
                if (data.size() >= 2) sig.issuer_fingerprint = Fingerprint{data[0], to_bytes(data.subspan(1))};
                break;
            // Understood well enough to be harmless when critical.
            case 4: case 5: case 7: case 9: case 11: case 12: case 20: case 21: case 22: case 23: case 24:
            case 25: case 26: case 28: case 30: case 31: case 32: case 34: case 35: case 37: case 38: case 39:
                break;
            default:
                known = false;
                break;
        }
        // Only recorded here, so the certificate still parses; check_signature refuses the
        // signature that carries it.
        if (hashed && critical && !known) sig.unknown_critical = true;
    }
    return {};
}

// Splits a signature packet into its fields without judging them. Truncation is an error, but an
// unfamiliar version or algorithm is kept, so one odd signature does not cost the whole
// certificate.
Result<Signature> parse_signature(std::span<const std::uint8_t> body) {
    Cursor c(body);
    Signature sig;
    auto version = c.u8();
    if (!version) return fail(ErrorKind::Malformed, "empty signature packet");
    sig.version = *version;
    if (sig.version != 4 && sig.version != 6) return sig;  // kept, never valid
    auto type = c.u8();
    auto algorithm = c.u8();
    auto hash = c.u8();
    if (!type || !algorithm || !hash) return fail(ErrorKind::Malformed, "truncated signature");
    sig.type = *type;
    sig.algorithm = static_cast<PublicKeyAlgorithm>(*algorithm);
    sig.hash = static_cast<HashAlgorithm>(*hash);
    // Subpacket areas have a two-octet length in version 4 and a four-octet length in version 6.
    auto area_len = [&]() -> std::optional<std::size_t> {
        if (sig.version == 4) {
            auto v = c.u16();
            return v ? std::optional<std::size_t>(*v) : std::nullopt;
        }
        auto v = c.u32();
        return v ? std::optional<std::size_t>(*v) : std::nullopt;
    };
    auto hashed_len = area_len();
    if (!hashed_len) return fail(ErrorKind::Malformed, "truncated signature");
    auto hashed = c.take(*hashed_len);
    if (!hashed) return fail(ErrorKind::Malformed, "truncated hashed subpackets");
    // Kept exactly as received, because check_signature hashes these octets again. Rebuilding them
    // from the parsed fields could give a different digest.
    sig.hashed_area = to_bytes(*hashed);
    auto unhashed_len = area_len();
    if (!unhashed_len) return fail(ErrorKind::Malformed, "truncated signature");
    auto unhashed = c.take(*unhashed_len);
    if (!unhashed) return fail(ErrorKind::Malformed, "truncated unhashed subpackets");
    if (auto r = parse_subpackets(*hashed, true, sig); !r) return std::unexpected(r.error());
    if (auto r = parse_subpackets(*unhashed, false, sig); !r) return std::unexpected(r.error());
    auto prefix = c.take(2);
    if (!prefix) return fail(ErrorKind::Malformed, "truncated signature");
    // The first two octets of the signed digest, which check_signature compares before the costly
    // verification.
    std::copy(prefix->begin(), prefix->end(), sig.digest_prefix.begin());
    if (sig.version == 6) {
        auto salt_len = c.u8();
        if (!salt_len) return fail(ErrorKind::Malformed, "truncated signature salt");
        auto salt = c.take(*salt_len);
        if (!salt) return fail(ErrorKind::Malformed, "truncated signature salt");
        // Any length is accepted at this point; whether it fits the hash is checked during
        // validation.
        sig.salt = to_bytes(*salt);
    }
    switch (sig.algorithm) {
        case PublicKeyAlgorithm::RsaEncryptSign:
        case PublicKeyAlgorithm::RsaSignOnly: {
            auto s = c.mpi();
            if (!s) return fail(ErrorKind::Malformed, "truncated RSA signature");
            sig.mpis.push_back(to_bytes(*s));
            break;
        }
        case PublicKeyAlgorithm::Ecdsa:
        case PublicKeyAlgorithm::EddsaLegacy:
        case PublicKeyAlgorithm::Dsa: {
            auto r = c.mpi();
            // Both numbers are read before either is checked. Their order in `mpis` is r, then s.
            auto s = c.mpi();
            if (!r || !s) return fail(ErrorKind::Malformed, "truncated signature MPIs");
            sig.mpis.push_back(to_bytes(*r));
            sig.mpis.push_back(to_bytes(*s));
            break;
        }
        case PublicKeyAlgorithm::Ed25519:
        case PublicKeyAlgorithm::Ed448: {
            // Fixed sizes without a length in front: 64 octets for Ed25519 and 114 for Ed448.
            auto raw = c.take(sig.algorithm == PublicKeyAlgorithm::Ed25519 ? 64 : 114);
            if (!raw) return fail(ErrorKind::Malformed, "truncated EdDSA signature");
            sig.native_signature = to_bytes(*raw);
            break;
        }
        default:
            break;  // unknown algorithm: never valid
    }
    return sig;
}

}  // namespace

}  // namespace internal

// Walks the packets in order and attaches each signature to the component before it. Key, user ID,
// signature, subkey, signature becomes one certificate whose first signature belongs to the user
// ID and the second to the subkey. A further primary key starts the next certificate. An error in
// one packet fails the whole input, and success means at least one certificate.
Result<std::vector<Certificate>> parse_certificates(std::span<const std::uint8_t> bytes) {
    std::vector<Certificate> certs;
    Cursor c(bytes);
    // Where the signatures that follow belong.
    enum class Component { None, Primary, UserId, Subkey, Ignored } current = Component::None;
    while (!c.empty()) {
        auto packet = internal::read_packet(c, bytes.size());
        if (!packet) return std::unexpected(packet.error());
        const auto tag = static_cast<Tag>(packet->tag);
        if (tag == Tag::PublicKey || tag == Tag::SecretKey) {
            std::size_t consumed = 0;
            auto key = internal::parse_public_key(packet->body, consumed);
            if (!key) return std::unexpected(key.error());
            // Stricter than for subkeys, which are kept with an odd version: a certificate cannot
            // be checked without a usable primary key.
            if (key->version != 4 && key->version != 6)
                return fail(ErrorKind::Unsupported, "unsupported primary key version");
            certs.emplace_back();
            certs.back().primary = std::move(*key);
            certs.back().primary_secret = tag == Tag::SecretKey;
            current = Component::Primary;
            continue;
        }
        // Skipped before the checks below, so these packets may precede the first key. `current`
        // is left alone, so a trust packet between a user ID and its signatures does not separate
        // them.
        if (tag == Tag::Marker || tag == Tag::Padding || tag == Tag::Trust) continue;
        if (certs.empty()) return fail(ErrorKind::Malformed, "certificate does not start with a primary key");
        Certificate& cert = certs.back();
        switch (tag) {
            case Tag::Signature: {
                auto sig = internal::parse_signature(packet->body);
                if (!sig) return std::unexpected(sig.error());
                // With Ignored none of the branches applies and the signature is dropped, although
                // it still had to parse.
                if (current == Component::Primary)
                    cert.direct_signatures.push_back(std::move(*sig));
                else if (current == Component::UserId)
                    cert.user_ids.back().signatures.push_back(std::move(*sig));
                else if (current == Component::Subkey)
                    cert.subkeys.back().signatures.push_back(std::move(*sig));
                break;
            }
            case Tag::UserId:
            case Tag::UserAttribute:
                // User attributes share the list with user IDs. The flag is kept because the two
                // are hashed with different prefix octets.
                cert.user_ids.push_back(UserId{to_bytes(packet->body), tag == Tag::UserAttribute, {}});
                current = Component::UserId;
                break;
            case Tag::PublicSubkey:
            case Tag::SecretSubkey: {
                std::size_t consumed = 0;
                auto key = internal::parse_public_key(packet->body, consumed);
                if (!key) return std::unexpected(key.error());
                cert.subkeys.push_back(Subkey{std::move(*key), tag == Tag::SecretSubkey, {}});
                current = Component::Subkey;
                break;
            }
            default:
                // Unknown components and their signatures are skipped.
                current = Component::Ignored;
                break;
        }
    }
    if (certs.empty()) return fail(ErrorKind::Malformed, "no certificate");
    return certs;
}

}  // namespace openpgp
