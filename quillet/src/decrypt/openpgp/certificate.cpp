// Certificates: key and signature packets, fingerprints, and validation
// under the standard policy.
#include <algorithm>
#include <cstdio>

#include "internal.hpp"

namespace openpgp {

using internal::Cursor;
using internal::fail;
using internal::Tag;

namespace {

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

Bytes mpi_value(std::span<const std::uint8_t> s) { return to_bytes(internal::strip_leading_zeros(s)); }

}  // namespace

std::string KeyId::hex() const { return to_hex(bytes); }
std::string Fingerprint::hex() const { return to_hex(this->bytes); }

KeyId Fingerprint::key_id() const {
    KeyId id;
    if (bytes.size() < 8) return id;
    if (version == 4)
        std::copy(bytes.end() - 8, bytes.end(), id.bytes.begin());
    else
        std::copy(bytes.begin(), bytes.begin() + 8, id.bytes.begin());
    return id;
}

std::size_t PublicKey::bits() const {
    switch (algorithm) {
        case PublicKeyAlgorithm::RsaEncryptSign:
        case PublicKeyAlgorithm::RsaEncryptOnly:
        case PublicKeyAlgorithm::RsaSignOnly: {
            auto n = internal::strip_leading_zeros(rsa_n);
            if (n.empty()) return 0;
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

bool Certificate::has_secret_key_material() const {
    return primary_secret || std::ranges::any_of(subkeys, [](const Subkey& s) { return s.secret; });
}

bool Recipient::aliases(const Fingerprint& fingerprint) const {
    if (const auto* id = std::get_if<KeyId>(&handle)) return fingerprint.bytes.size() >= 8 && fingerprint.key_id() == *id;
    if (const auto* fp = std::get_if<Fingerprint>(&handle)) return *fp == fingerprint;
    return false;
}

namespace internal {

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
    std::size_t material_end = 0;
    if (key.version == 6) {
        auto octets = c.u32();
        if (!octets || *octets > c.remaining()) return fail(ErrorKind::Malformed, "bad v6 key material length");
        material_end = c.position() + *octets;
    }
    auto need = [](auto v) -> Result<std::span<const std::uint8_t>> {
        if (!v) return fail(ErrorKind::Malformed, "truncated key material");
        return *v;
    };
    auto read_oid = [&]() -> Result<void> {
        auto len = c.u8();
        if (!len || *len == 0 || *len == 0xff) return fail(ErrorKind::Malformed, "bad curve OID");
        auto oid = need(c.take(*len));
        if (!oid) return std::unexpected(oid.error());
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
                if (!len || *len < 3) return fail(ErrorKind::Malformed, "bad ECDH KDF parameters");
                auto kdf = need(c.take(*len));
                if (!kdf) return std::unexpected(kdf.error());
                if ((*kdf)[0] != 1) return fail(ErrorKind::Unsupported, "unsupported ECDH KDF parameter version");
                key.ecdh_kdf = EcdhKdf{static_cast<HashAlgorithm>((*kdf)[1]),
                                       static_cast<SymmetricAlgorithm>((*kdf)[2])};
            }
            break;
        }
        case PublicKeyAlgorithm::X25519:
        case PublicKeyAlgorithm::Ed25519:
        case PublicKeyAlgorithm::X448:
        case PublicKeyAlgorithm::Ed448: {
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
        if (material_end < c.position()) return fail(ErrorKind::Malformed, "key material overruns its length");
        consumed = material_end;
    } else {
        consumed = c.position();
    }
    key.body = to_bytes(body.first(consumed));

    // v4: SHA-1 over 0x99, a two-octet length and the body; v6: SHA-256 over
    // 0x9B, a four-octet length and the body.
    Bytes prefix;
    HashAlgorithm hash{};
    if (key.version == 4) {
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
    key.key_id = key.fingerprint.key_id();
    return key;
}

namespace {

Result<void> parse_subpackets(std::span<const std::uint8_t> area, bool hashed, Signature& sig) {
    Cursor c(area);
    while (!c.empty()) {
        auto first = c.u8();
        std::size_t len = 0;
        if (*first < 192) {
            len = *first;
        } else if (*first < 255) {
            auto second = c.u8();
            if (!second) return fail(ErrorKind::Malformed, "truncated subpacket length");
            len = ((std::size_t{*first} - 192) << 8) + *second + 192;
        } else {
            auto v = c.u32();
            if (!v) return fail(ErrorKind::Malformed, "truncated subpacket length");
            len = *v;
        }
        auto body = c.take(len);
        if (!body || body->empty()) return fail(ErrorKind::Malformed, "bad subpacket");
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
                sig.issuer.emplace();
                std::copy(data.begin(), data.end(), sig.issuer->bytes.begin());
                break;
            case 27:  // key flags
                if (hashed && !data.empty()) sig.key_flags = data[0];
                if (hashed && data.empty()) sig.key_flags = 0;
                break;
            case 33:  // issuer fingerprint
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
        if (hashed && critical && !known) sig.unknown_critical = true;
    }
    return {};
}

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
    sig.hashed_area = to_bytes(*hashed);
    auto unhashed_len = area_len();
    if (!unhashed_len) return fail(ErrorKind::Malformed, "truncated signature");
    auto unhashed = c.take(*unhashed_len);
    if (!unhashed) return fail(ErrorKind::Malformed, "truncated unhashed subpackets");
    if (auto r = parse_subpackets(*hashed, true, sig); !r) return std::unexpected(r.error());
    if (auto r = parse_subpackets(*unhashed, false, sig); !r) return std::unexpected(r.error());
    auto prefix = c.take(2);
    if (!prefix) return fail(ErrorKind::Malformed, "truncated signature");
    std::copy(prefix->begin(), prefix->end(), sig.digest_prefix.begin());
    if (sig.version == 6) {
        auto salt_len = c.u8();
        if (!salt_len) return fail(ErrorKind::Malformed, "truncated signature salt");
        auto salt = c.take(*salt_len);
        if (!salt) return fail(ErrorKind::Malformed, "truncated signature salt");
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
            auto s = c.mpi();
            if (!r || !s) return fail(ErrorKind::Malformed, "truncated signature MPIs");
            sig.mpis.push_back(to_bytes(*r));
            sig.mpis.push_back(to_bytes(*s));
            break;
        }
        case PublicKeyAlgorithm::Ed25519:
        case PublicKeyAlgorithm::Ed448: {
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
            if (key->version != 4 && key->version != 6)
                return fail(ErrorKind::Unsupported, "unsupported primary key version");
            certs.emplace_back();
            certs.back().primary = std::move(*key);
            certs.back().primary_secret = tag == Tag::SecretKey;
            current = Component::Primary;
            continue;
        }
        if (tag == Tag::Marker || tag == Tag::Padding || tag == Tag::Trust) continue;
        if (certs.empty()) return fail(ErrorKind::Malformed, "certificate does not start with a primary key");
        Certificate& cert = certs.back();
        switch (tag) {
            case Tag::Signature: {
                auto sig = internal::parse_signature(packet->body);
                if (!sig) return std::unexpected(sig.error());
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

// ---------------------------------------------------------------------------
// Validation

Policy Policy::standard(std::chrono::sys_seconds time) { return Policy{time}; }

Policy Policy::standard_now() {
    return standard(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

namespace {

// 2023-02-01T00:00:00Z
constexpr std::int64_t sha1_self_signature_cutoff = 1675209600;

bool hash_accepted(HashAlgorithm hash, std::uint32_t created) {
    switch (hash) {
        case HashAlgorithm::Sha256:
        case HashAlgorithm::Sha384:
        case HashAlgorithm::Sha512:
        case HashAlgorithm::Sha224:
        case HashAlgorithm::Sha3_256:
        case HashAlgorithm::Sha3_512: return true;
        case HashAlgorithm::Sha1: return static_cast<std::int64_t>(created) < sha1_self_signature_cutoff;
        default: return false;
    }
}

// RFC 9580 section 9.5: v6 signatures carry a salt of a size fixed by the hash.
std::size_t salt_size(HashAlgorithm hash) {
    switch (hash) {
        case HashAlgorithm::Sha256:
        case HashAlgorithm::Sha224:
        case HashAlgorithm::Sha3_256: return 16;
        case HashAlgorithm::Sha384: return 24;
        case HashAlgorithm::Sha512:
        case HashAlgorithm::Sha3_512: return 32;
        default: return 0;
    }
}

bool curve_accepted(Curve curve) { return internal::curve_group_name(curve) != nullptr; }

bool signing_key_accepted(const PublicKey& key) {
    if (key.version != 4 && key.version != 6) return false;
    switch (key.algorithm) {
        case PublicKeyAlgorithm::RsaEncryptSign:
        case PublicKeyAlgorithm::RsaSignOnly: return key.bits() >= 2048;
        case PublicKeyAlgorithm::Ecdsa: return curve_accepted(key.curve);
        case PublicKeyAlgorithm::EddsaLegacy: return key.curve == Curve::Ed25519Legacy;
        case PublicKeyAlgorithm::Ed25519:
        case PublicKeyAlgorithm::Ed448: return true;
        default: return false;
    }
}

bool encryption_key_accepted(const PublicKey& key) {
    if (key.version != 4 && key.version != 6) return false;
    switch (key.algorithm) {
        case PublicKeyAlgorithm::RsaEncryptSign:
        case PublicKeyAlgorithm::RsaEncryptOnly: return key.bits() >= 2048;
        case PublicKeyAlgorithm::Ecdh: {
            if (!key.ecdh_kdf) return false;
            if (!curve_accepted(key.curve) && key.curve != Curve::Curve25519Legacy) return false;
            const auto h = key.ecdh_kdf->hash;
            const auto w = key.ecdh_kdf->wrap_algorithm;
            return (h == HashAlgorithm::Sha256 || h == HashAlgorithm::Sha384 || h == HashAlgorithm::Sha512) &&
                   (w == SymmetricAlgorithm::Aes128 || w == SymmetricAlgorithm::Aes192 ||
                    w == SymmetricAlgorithm::Aes256);
        }
        case PublicKeyAlgorithm::X25519:
        case PublicKeyAlgorithm::X448: return true;
        default: return false;
    }
}

void append_u32(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The key as it enters a signature hash.
Bytes key_hash_input(const PublicKey& key) {
    Bytes out;
    if (key.version == 6) {
        out.push_back(0x9B);
        append_u32(out, key.body.size());
    } else {
        out.push_back(0x99);
        out.push_back(static_cast<std::uint8_t>(key.body.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(key.body.size()));
    }
    out.insert(out.end(), key.body.begin(), key.body.end());
    return out;
}

// Checks `sig` over `data` (the key and component material) made by
// `signer` at or before `now`, under the policy. Returns the creation time.
Result<std::uint32_t> check_signature(const Signature& sig, const PublicKey& signer, const Bytes& data,
                                      std::int64_t now) {
    if (sig.version != 4 && sig.version != 6) return fail(ErrorKind::Unsupported, "unsupported signature version");
    if (sig.version != signer.version) return fail(ErrorKind::Policy, "signature version does not match the key");
    if (sig.unknown_critical) return fail(ErrorKind::Policy, "unknown critical subpacket");
    if (!sig.creation_time) return fail(ErrorKind::Policy, "signature without creation time");
    if (sig.version == 6 && sig.salt.size() != salt_size(sig.hash))
        return fail(ErrorKind::Policy, "signature salt does not fit its hash");
    const std::uint32_t created = *sig.creation_time;
    if (static_cast<std::int64_t>(created) > now) return fail(ErrorKind::Policy, "signature made in the future");
    if (created < signer.creation_time) return fail(ErrorKind::Policy, "signature older than its key");
    if (sig.expiration_seconds && *sig.expiration_seconds != 0 &&
        static_cast<std::int64_t>(created) + *sig.expiration_seconds <= now)
        return fail(ErrorKind::Policy, "signature expired");
    if (!hash_accepted(sig.hash, created)) return fail(ErrorKind::Policy, "hash algorithm refused");
    if (!signing_key_accepted(signer)) return fail(ErrorKind::Policy, "signing key refused");

    auto hasher = internal::Hasher::create(sig.hash);
    if (!hasher) return std::unexpected(hasher.error());
    if (sig.version == 6) hasher->update(sig.salt);
    hasher->update(data);
    Bytes trailer{sig.version, sig.type, static_cast<std::uint8_t>(sig.algorithm), static_cast<std::uint8_t>(sig.hash)};
    if (sig.version == 4) {
        trailer.push_back(static_cast<std::uint8_t>(sig.hashed_area.size() >> 8));
        trailer.push_back(static_cast<std::uint8_t>(sig.hashed_area.size()));
    } else {
        append_u32(trailer, sig.hashed_area.size());
    }
    trailer.insert(trailer.end(), sig.hashed_area.begin(), sig.hashed_area.end());
    const std::size_t hashed_len = trailer.size();
    trailer.push_back(sig.version);
    trailer.push_back(0xFF);
    append_u32(trailer, hashed_len);
    hasher->update(trailer);
    auto d = hasher->finish();
    if (!d) return std::unexpected(d.error());
    if (d->size() < 2 || (*d)[0] != sig.digest_prefix[0] || (*d)[1] != sig.digest_prefix[1])
        return fail(ErrorKind::Policy, "bad signature");
    if (auto r = internal::verify_signature(signer, sig, *d); !r) return std::unexpected(r.error());
    return created;
}

bool is_certification(std::uint8_t type) { return type >= 0x10 && type <= 0x13; }

}  // namespace

Result<ValidCertificate> validate_certificate(const Certificate& cert, const Policy& policy) {
    const std::int64_t now = policy.time.time_since_epoch().count();
    const PublicKey& primary = cert.primary;
    if (!signing_key_accepted(primary)) return fail(ErrorKind::Policy, "primary key algorithm or size refused");
    if (static_cast<std::int64_t>(primary.creation_time) > now)
        return fail(ErrorKind::Policy, "primary key created in the future");
    const Bytes primary_input = key_hash_input(primary);

    bool bound = false;
    for (const auto& sig : cert.direct_signatures) {
        if (sig.type == 0x1F && check_signature(sig, primary, primary_input, now)) {
            bound = true;
            break;
        }
    }
    for (const auto& uid : cert.user_ids) {
        if (bound) break;
        Bytes data = primary_input;
        data.push_back(uid.attribute ? 0xD1 : 0xB4);
        append_u32(data, uid.value.size());
        data.insert(data.end(), uid.value.begin(), uid.value.end());
        for (const auto& sig : uid.signatures) {
            if (is_certification(sig.type) && check_signature(sig, primary, data, now)) {
                bound = true;
                break;
            }
        }
    }
    if (!bound) return fail(ErrorKind::Policy, "no valid self-signature");

    ValidCertificate valid;
    for (const auto& subkey : cert.subkeys) {
        if (subkey.key.version != 4 && subkey.key.version != 6) continue;
        Bytes data = primary_input;
        const Bytes sub_input = key_hash_input(subkey.key);
        data.insert(data.end(), sub_input.begin(), sub_input.end());
        // The newest correct binding signature decides.
        const Signature* newest = nullptr;
        std::uint32_t newest_time = 0;
        for (const auto& sig : subkey.signatures) {
            if (sig.type != 0x18) continue;
            auto created = check_signature(sig, primary, data, now);
            if (!created) continue;
            if (newest == nullptr || *created >= newest_time) {
                newest = &sig;
                newest_time = *created;
            }
        }
        if (newest == nullptr) continue;
        if (!newest->key_flags || (*newest->key_flags & 0x0C) == 0) continue;
        if (!encryption_key_accepted(subkey.key)) continue;
        valid.encryption_subkeys.push_back(&subkey);
    }
    return valid;
}

}  // namespace openpgp
