// Public-key encrypted session key packets: parsing, and everything after
// the private-key step that turns their content into a session key.
#include <openssl/crypto.h>

#include <algorithm>

#include "internal.hpp"

namespace openpgp {

using internal::Cursor;
using internal::fail;

namespace {

// Reads a PKESK body into its fields and, after the private-key step, turns the raw result into a
// session key whose size fits its cipher. `decrypt_pkesk` drives the second half: an RSA result is
// unpadded, while an ECDH or X25519/X448 result is first derived into a key-encryption key that
// unwraps `wrapped_key`. RSA and ECDH then share `decode_session_key`; X25519/X448 unwrap to the
// bare key. The cipher comes from the packet in version 3 and from the caller in version 6.
Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

bool is_rsa(PublicKeyAlgorithm a) {
    return a == PublicKeyAlgorithm::RsaEncryptSign || a == PublicKeyAlgorithm::RsaEncryptOnly;
}

}  // namespace

// Fields are copied out of `body`, so the result does not depend on it afterwards. Just the fields
// of the packet's algorithm are filled; the cipher octet and the key material are not judged here
// but in `decrypt_pkesk`.
Result<Pkesk> parse_pkesk(std::span<const std::uint8_t> body) {
    Cursor c(body);
    Pkesk p;
    auto version = c.u8();
    if (!version) return fail(ErrorKind::Malformed, "empty PKESK");
    p.version = *version;
    if (p.version == 3) {
        auto id = c.take(8);
        if (!id) return fail(ErrorKind::Malformed, "truncated PKESK");
        KeyId key_id;
        std::copy(id->begin(), id->end(), key_id.bytes.begin());
        // An all-zero Key ID is the "wildcard" (anonymous recipient).
        if (key_id != KeyId{}) p.recipient.handle = key_id;
    } else if (p.version == 6) {
        // This length counts the key version octet as well as the fingerprint: 21 for a v4 key, 33
        // for a v6 key. Zero leaves the recipient anonymous.
        auto len = c.u8();
        if (!len) return fail(ErrorKind::Malformed, "truncated PKESK");
        if (*len != 0) {
            auto key_version = c.u8();
            auto fp = c.take(std::size_t{*len} - 1);
            if (!key_version || !fp) return fail(ErrorKind::Malformed, "truncated PKESK recipient");
            if (!((*key_version == 4 && fp->size() == 20) || (*key_version == 6 && fp->size() == 32)))
                return fail(ErrorKind::Malformed, "bad PKESK recipient fingerprint");
            p.recipient.handle = Fingerprint{*key_version, to_bytes(*fp)};
        }
    } else {
        return fail(ErrorKind::Unsupported, "unsupported PKESK version");
    }
    auto algorithm = c.u8();
    if (!algorithm) return fail(ErrorKind::Malformed, "truncated PKESK");
    p.algorithm = static_cast<PublicKeyAlgorithm>(*algorithm);
    switch (p.algorithm) {
        case PublicKeyAlgorithm::RsaEncryptSign:
        case PublicKeyAlgorithm::RsaEncryptOnly: {
            auto m = c.mpi();
            if (!m) return fail(ErrorKind::Malformed, "truncated RSA PKESK");
            p.rsa_c = to_bytes(internal::strip_leading_zeros(*m));
            break;
        }
        case PublicKeyAlgorithm::Ecdh: {
            auto point = c.mpi();
            auto len = c.u8();
            if (!point || !len) return fail(ErrorKind::Malformed, "truncated ECDH PKESK");
            auto wrapped = c.take(*len);
            if (!wrapped) return fail(ErrorKind::Malformed, "truncated ECDH PKESK");
            // The point keeps its prefix octet, and its length is not checked against a curve,
            // which the packet does not name.
            p.ephemeral = to_bytes(*point);
            p.wrapped_key = to_bytes(*wrapped);
            break;
        }
        case PublicKeyAlgorithm::X25519:
        case PublicKeyAlgorithm::X448: {
            auto eph = c.take(p.algorithm == PublicKeyAlgorithm::X25519 ? 32 : 56);
            auto len = c.u8();
            if (!eph || !len) return fail(ErrorKind::Malformed, "truncated PKESK");
            // In version 3 the length also counts the cleartext cipher octet: 41 means one cipher
            // octet and 40 wrapped octets. A zero length is refused there, as the decrement would
            // wrap around.
            std::size_t n = *len;
            if (p.version == 3) {
                auto sym = c.u8();
                if (!sym || n == 0) return fail(ErrorKind::Malformed, "truncated PKESK");
                p.cleartext_symmetric = static_cast<SymmetricAlgorithm>(*sym);
                --n;
            }
            auto wrapped = c.take(n);
            if (!wrapped) return fail(ErrorKind::Malformed, "truncated PKESK");
            p.ephemeral = to_bytes(*eph);
            p.wrapped_key = to_bytes(*wrapped);
            break;
        }
        default:
            // Unknown algorithms are kept (they match no key) with no fields.
            return p;
    }
    // The fields must use up the body exactly. Unknown algorithms returned earlier, since their
    // layout cannot be measured.
    if (!c.empty()) return fail(ErrorKind::Malformed, "trailing bytes in PKESK");
    return p;
}

namespace detail {

Result<SecretBytes> pkcs1_unpad(std::span<const std::uint8_t> block, std::size_t modulus_size) {
    // The agent drops leading zero octets; put them back.
    if (block.size() > modulus_size || modulus_size < 11) return fail(ErrorKind::SessionKey, "bad PKCS#1 block size");
    // The block is right-aligned in zeros: for a 256-octet modulus, a 255-octet block starting
    // with 02 lands at index 1, so em[0] is 0 and em[1] is 2. The minimum of 11 octets also keeps
    // both indexes in range.
    SecretBytes em(modulus_size, 0);
    std::copy(block.begin(), block.end(), em.end() - static_cast<std::ptrdiff_t>(block.size()));
    // 00 02 PS(>= 8 non-zero octets) 00 M, scanned without branching on
    // secret data until the end.
    unsigned good = static_cast<unsigned>(em[0] == 0) & static_cast<unsigned>(em[1] == 2);
    std::size_t zero_index = 0;
    unsigned found = 0;
    // Walks the whole block even after the separator is found. `first` is 1 just at the first zero
    // octet, so later zeros, which may belong to the message, do not move `zero_index`.
    for (std::size_t i = 2; i < em.size(); ++i) {
        const unsigned is_zero = static_cast<unsigned>(em[i] == 0);
        const unsigned first = is_zero & (found ^ 1u);
        zero_index = first != 0 ? i : zero_index;
        found |= is_zero;
    }
    // Padding starts at index 2, so eight non-zero octets put the separator at index 10 or later.
    // Without a separator `found` stays 0 and the block is refused.
    good &= found & static_cast<unsigned>(zero_index >= 10);
    if (good == 0) return fail(ErrorKind::SessionKey, "bad PKCS#1 padding");
    // Example: with a 256-octet modulus and a 35-octet message, the separator is at 220 and octets
    // 221 to 255 are returned.
    return SecretBytes(em.begin() + static_cast<std::ptrdiff_t>(zero_index) + 1, em.end());
}

// One hash run is all this derivation does, so `length` cannot exceed the digest size. `shared_x`
// must be the bare X coordinate, without the point's prefix octet.
Result<SecretBytes> ecdh_kdf(HashAlgorithm hash, std::span<const std::uint8_t> shared_x,
                             std::span<const std::uint8_t> param, std::size_t length) {
    static const std::uint8_t counter[] = {0, 0, 0, 1};
    auto hasher = internal::Hasher::create(hash);
    if (!hasher) return std::unexpected(hasher.error());
    hasher->update(counter);
    hasher->update(shared_x);
    hasher->update(param);
    auto d = hasher->finish();
    if (!d) return std::unexpected(d.error());
    if (d->size() < length) {
        // The digest is key material, so it is wiped on this exit as well as after the copy below.
        wipe(d->data(), d->size());
        return fail(ErrorKind::Unsupported, "KDF hash too short for the key-encryption key");
    }
    SecretBytes out(d->begin(), d->begin() + static_cast<std::ptrdiff_t>(length));
    wipe(d->data(), d->size());
    return out;
}

// Both sides must build this block octet for octet alike, or the derived key differs and the
// unwrap fails. The fingerprint at its end ties the result to one particular key.
Bytes ecdh_kdf_param(const PublicKey& key) {
    Bytes param;
    param.push_back(static_cast<std::uint8_t>(key.curve_oid.size()));
    param.insert(param.end(), key.curve_oid.begin(), key.curve_oid.end());
    param.push_back(static_cast<std::uint8_t>(PublicKeyAlgorithm::Ecdh));
    // The 3 counts the octets that follow it in this field: the 1, the hash and the wrap cipher.
    param.push_back(3);
    param.push_back(1);
    param.push_back(key.ecdh_kdf ? static_cast<std::uint8_t>(key.ecdh_kdf->hash) : 0);
    param.push_back(key.ecdh_kdf ? static_cast<std::uint8_t>(key.ecdh_kdf->wrap_algorithm) : 0);
    static const char anonymous_sender[] = "Anonymous Sender    ";
    // Copies exactly 20 characters, trailing blanks included, and leaves out the string's
    // terminating zero.
    param.insert(param.end(), anonymous_sender, anonymous_sender + 20);
    // v4 keys use their 20-octet fingerprint, v6 keys the full 32 octets.
    param.insert(param.end(), key.fingerprint.bytes.begin(), key.fingerprint.bytes.end());
    return param;
}

// After the optional padding, `m` is laid out as cipher octet (version 3 only), key, two checksum
// octets. For AES-128 in version 3 that is 1 + 16 + 2 = 19 octets, which ECDH pads with five
// octets of value 5 to 24.
Result<SessionKey> decode_session_key(std::span<const std::uint8_t> m, std::uint8_t pkesk_version,
                                      std::optional<SymmetricAlgorithm> symmetric, bool padded) {
    if (padded) {
        // PKCS#5 padding to a multiple of 8 octets (RFC 6637 section 8).
        if (m.empty()) return fail(ErrorKind::SessionKey, "empty session key");
        const std::uint8_t pad = m.back();
        // The bound by `m.size()` keeps the start index of the loop below from wrapping around.
        if (pad == 0 || pad > 8 || pad > m.size()) return fail(ErrorKind::SessionKey, "bad session key padding");
        for (std::size_t i = m.size() - pad; i < m.size(); ++i)
            if (m[i] != pad) return fail(ErrorKind::SessionKey, "bad session key padding");
        m = m.first(m.size() - pad);
    }
    SessionKey sk;
    if (pkesk_version == 3) {
        if (m.empty()) return fail(ErrorKind::SessionKey, "empty session key");
        sk.algorithm = static_cast<SymmetricAlgorithm>(m[0]);
        m = m.subspan(1);
    } else {
        if (!symmetric) return fail(ErrorKind::SessionKey, "symmetric algorithm unknown");
        sk.algorithm = *symmetric;
    }
    // Guarantees the two checksum octets exist before the subtractions below. An empty key gets
    // past this but fails the size check.
    if (m.size() < 2) return fail(ErrorKind::SessionKey, "session key too short");
    auto key = m.first(m.size() - 2);
    unsigned sum = 0;
    for (auto b : key) sum += b;
    // The checksum is big-endian and covers the key octets alone, not the cipher octet. Example:
    // 32 octets of 0xff add up to 8160, stored as 1f e0.
    const unsigned stored = (unsigned{m[m.size() - 2]} << 8) | m[m.size() - 1];
    if ((sum & 0xffff) != stored) return fail(ErrorKind::SessionKey, "session key checksum mismatch");
    // An unknown cipher has size 0, so it is refused explicitly; otherwise an empty key would
    // match it.
    if (key_size(sk.algorithm) == 0 || key.size() != key_size(sk.algorithm))
        return fail(ErrorKind::SessionKey, "session key does not fit its algorithm");
    sk.key.assign(key.begin(), key.end());
    return sk;
}

}  // namespace detail

// `symmetric` is consulted for version 6 packets alone. A version 3 packet names its own cipher,
// and a differing `symmetric` is not compared here.
Result<SessionKey> decrypt_pkesk(const Pkesk& pkesk, PrivateKeyDecryptor& decryptor,
                                 std::optional<SymmetricAlgorithm> symmetric) {
    const PublicKey& key = decryptor.key();
    // Checked before the private-key step, so a mismatched key never triggers it. The two RSA
    // identifiers count as equal because they differ in permitted use, not in the operation.
    const bool algorithms_match = pkesk.algorithm == key.algorithm ||
                                  (is_rsa(pkesk.algorithm) && is_rsa(key.algorithm));
    if (!algorithms_match) return fail(ErrorKind::SessionKey, "PKESK algorithm does not match the key");
    auto raw = decryptor.raw_decrypt(pkesk);
    if (!raw) return std::unexpected(raw.error());

    switch (pkesk.algorithm) {
        case PublicKeyAlgorithm::RsaEncryptSign:
        case PublicKeyAlgorithm::RsaEncryptOnly: {
            // The size comes from the key's modulus, not from the raw result, which may have lost
            // leading zeros.
            auto m = detail::pkcs1_unpad(*raw, internal::strip_leading_zeros(key.rsa_n).size());
            if (!m) return std::unexpected(m.error());
            return detail::decode_session_key(*m, pkesk.version, symmetric, false);
        }
        case PublicKeyAlgorithm::Ecdh: {
            if (!key.ecdh_kdf) return fail(ErrorKind::Malformed, "ECDH key without KDF parameters");
            // The shared secret is the point's X coordinate: after the 0x40
            // prefix for Curve25519, after 0x04 for Weierstrass curves.
            std::span<const std::uint8_t> point(*raw);
            std::span<const std::uint8_t> x;
            if (key.curve == Curve::Curve25519Legacy) {
                if (point.size() != 33 || point[0] != 0x40) return fail(ErrorKind::SessionKey, "bad shared point");
                x = point.subspan(1);
            } else {
                // Rounds the field up to whole octets: 521 bits give 66, so the shared point must
                // have 1 + 2 * 66 = 133 octets, and X is the 66 after the prefix.
                const std::size_t field = (internal::curve_bits(key.curve) + 7) / 8;
                if (field == 0 || internal::curve_group_name(key.curve) == nullptr)
                    return fail(ErrorKind::Unsupported, "unsupported ECDH curve");
                if (point.size() != 1 + 2 * field || point[0] != 0x04)
                    return fail(ErrorKind::SessionKey, "bad shared point");
                x = point.subspan(1, field);
            }
            // The wrap cipher fixes how much of the digest becomes the key-encryption key, for
            // example 16 octets for AES-128.
            const std::size_t kek_size = key_size(key.ecdh_kdf->wrap_algorithm);
            if (kek_size == 0) return fail(ErrorKind::Unsupported, "unsupported key wrap algorithm");
            auto kek = detail::ecdh_kdf(key.ecdh_kdf->hash, x, detail::ecdh_kdf_param(key), kek_size);
            if (!kek) return std::unexpected(kek.error());
            auto m = detail::aes_key_unwrap(*kek, pkesk.wrapped_key);
            if (!m) return std::unexpected(m.error());
            return detail::decode_session_key(*m, pkesk.version, symmetric, true);
        }
        case PublicKeyAlgorithm::X25519:
        case PublicKeyAlgorithm::X448: {
            const bool x25519 = pkesk.algorithm == PublicKeyAlgorithm::X25519;
            const std::size_t size = x25519 ? 32 : 56;
            if (raw->size() != size || key.native_key.size() != size)
                return fail(ErrorKind::SessionKey, "bad shared secret");
            // The order is fixed: ephemeral key, recipient's public key, shared secret. Any other
            // order derives a different key-encryption key, and the unwrap fails.
            SecretBytes ikm(pkesk.ephemeral.begin(), pkesk.ephemeral.end());
            ikm.insert(ikm.end(), key.native_key.begin(), key.native_key.end());
            ikm.insert(ikm.end(), raw->begin(), raw->end());
            const std::string_view info = x25519 ? "OpenPGP X25519" : "OpenPGP X448";
            // The output length selects the wrap cipher: 16 octets mean AES-128 for X25519, 32
            // mean AES-256 for X448. The salt is empty.
            auto kek = internal::hkdf(x25519 ? HashAlgorithm::Sha256 : HashAlgorithm::Sha512, ikm, {},
                                      std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()),
                                      x25519 ? 16 : 32);
            if (!kek) return std::unexpected(kek.error());
            auto m = detail::aes_key_unwrap(*kek, pkesk.wrapped_key);
            if (!m) return std::unexpected(m.error());
            SessionKey sk;
            // The cipher travels outside the wrapped data here, so it is not covered by the key
            // wrap's integrity check.
            if (pkesk.version == 3) {
                if (!pkesk.cleartext_symmetric) return fail(ErrorKind::Malformed, "missing symmetric algorithm");
                sk.algorithm = *pkesk.cleartext_symmetric;
            } else {
                if (!symmetric) return fail(ErrorKind::SessionKey, "symmetric algorithm unknown");
                sk.algorithm = *symmetric;
            }
            // The unwrapped data has no padding, cipher octet or checksum to strip, so its size
            // must equal the cipher's key size exactly.
            if (m->size() != key_size(sk.algorithm))
                return fail(ErrorKind::SessionKey, "session key does not fit its algorithm");
            sk.key = std::move(*m);
            return sk;
        }
        default:
            return fail(ErrorKind::Unsupported, "unsupported PKESK algorithm");
    }
}

}  // namespace openpgp
