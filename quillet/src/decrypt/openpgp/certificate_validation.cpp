// Certificate validation under the standard policy: which self-signatures,
// binding signatures, hashes and key sizes make a certificate usable for
// decryption.
#include <algorithm>
#include <chrono>

#include "internal.hpp"

namespace openpgp {

using internal::fail;

Policy Policy::standard(std::chrono::sys_seconds time) {
    return Policy{time};
}

Policy Policy::standard_now() {
    // The cast drops the fraction of a second, so the policy works in whole seconds like the
    // packet times.
    return standard(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

namespace {

// 2023-02-01T00:00:00Z
constexpr std::int64_t sha1_self_signature_cutoff = 1675209600;

// SHA-1 depends on the signature's creation time: 1675209599 is still accepted, 1675209600 is not.
// Hashes that are not listed are refused.
bool hash_accepted(HashAlgorithm hash, std::uint32_t created) {
    switch (hash) {
        case HashAlgorithm::Sha256:
        case HashAlgorithm::Sha384:
        case HashAlgorithm::Sha512:
        case HashAlgorithm::Sha224:
        case HashAlgorithm::Sha3_256:
        case HashAlgorithm::Sha3_512:
            return true;
        case HashAlgorithm::Sha1:
            return static_cast<std::int64_t>(created) < sha1_self_signature_cutoff;
        default:
            return false;
    }
}

// RFC 9580 section 9.5: v6 signatures carry a salt of a size fixed by the hash.
std::size_t salt_size(HashAlgorithm hash) {
    switch (hash) {
        case HashAlgorithm::Sha256:
        case HashAlgorithm::Sha224:
        case HashAlgorithm::Sha3_256:
            return 16;
        case HashAlgorithm::Sha384:
            return 24;
        case HashAlgorithm::Sha512:
        case HashAlgorithm::Sha3_512:
            return 32;
        default:
            return 0;
    }
}

// A curve counts as accepted if the internal table has a group name for it. Curve25519Legacy is
// admitted separately in encryption_key_accepted.
bool curve_accepted(Curve curve) {
    return internal::curve_group_name(curve) != nullptr;
}

bool signing_key_accepted(const PublicKey& key) {
    if (key.version != 4 && key.version != 6) return false;
    switch (key.algorithm) {
        case PublicKeyAlgorithm::RsaEncryptSign:
        case PublicKeyAlgorithm::RsaSignOnly:
            return key.bits() >= 2048;
        case PublicKeyAlgorithm::Ecdsa:
            return curve_accepted(key.curve);
        case PublicKeyAlgorithm::EddsaLegacy:
            // This algorithm also carries a curve OID, so the curve has to be tied down here as
            // well.
            return key.curve == Curve::Ed25519Legacy;
        case PublicKeyAlgorithm::Ed25519:
        case PublicKeyAlgorithm::Ed448:
            return true;
        default:
            return false;
    }
}

bool encryption_key_accepted(const PublicKey& key) {
    if (key.version != 4 && key.version != 6) return false;
    switch (key.algorithm) {
        case PublicKeyAlgorithm::RsaEncryptSign:
        case PublicKeyAlgorithm::RsaEncryptOnly:
            return key.bits() >= 2048;
        case PublicKeyAlgorithm::Ecdh: {
            // Without the KDF parameters the key wrapping key cannot be derived. The optional is
            // also dereferenced just below.
            if (!key.ecdh_kdf) return false;
            if (!curve_accepted(key.curve) && key.curve != Curve::Curve25519Legacy) return false;
            const auto h = key.ecdh_kdf->hash;
            const auto w = key.ecdh_kdf->wrap_algorithm;
            return (h == HashAlgorithm::Sha256 || h == HashAlgorithm::Sha384 || h == HashAlgorithm::Sha512) &&
                   (w == SymmetricAlgorithm::Aes128 || w == SymmetricAlgorithm::Aes192 ||
                    w == SymmetricAlgorithm::Aes256);
        }
        case PublicKeyAlgorithm::X25519:
        case PublicKeyAlgorithm::X448:
            return true;
        default:
            return false;
    }
}

// Writes the low 32 bits with the highest octet first: 307 becomes 00 00 01 33.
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
        // Two octets are enough, because parse_public_key refuses v4 bodies above 0xFFFF. Callers
        // let only versions 4 and 6 get here.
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
    if (sig.version != 4 && sig.version != 6)
        return fail(ErrorKind::Unsupported, "unsupported signature version");
    // Checks that need only the packet fields come first, so a refused signature costs no hashing
    // or public-key work.
    if (sig.version != signer.version)
        return fail(ErrorKind::Policy, "signature version does not match the key");
    if (sig.unknown_critical) return fail(ErrorKind::Policy, "unknown critical subpacket");
    if (!sig.creation_time) return fail(ErrorKind::Policy, "signature without creation time");
    if (sig.version == 6 && sig.salt.size() != salt_size(sig.hash))
        return fail(ErrorKind::Policy, "signature salt does not fit its hash");
    const std::uint32_t created = *sig.creation_time;
    if (static_cast<std::int64_t>(created) > now)
        return fail(ErrorKind::Policy, "signature made in the future");
    if (created < signer.creation_time) return fail(ErrorKind::Policy, "signature older than its key");
    // Zero means no expiry. The sum is done in 64 bits so that it cannot wrap. A signature made at
    // 1000 with a lifetime of 500 is still good at 1499 and expired at 1500.
    if (sig.expiration_seconds && *sig.expiration_seconds != 0 &&
        static_cast<std::int64_t>(created) + *sig.expiration_seconds <= now)
        return fail(ErrorKind::Policy, "signature expired");
    if (!hash_accepted(sig.hash, created)) return fail(ErrorKind::Policy, "hash algorithm refused");
    if (!signing_key_accepted(signer)) return fail(ErrorKind::Policy, "signing key refused");

    auto hasher = internal::Hasher::create(sig.hash);
    if (!hasher) return std::unexpected(hasher.error());
    // The order of the updates is part of the format: salt for v6, then the key and component
    // data, then the trailer. Another order gives a different digest.
    if (sig.version == 6) hasher->update(sig.salt);
    hasher->update(data);
    Bytes trailer{sig.version, sig.type, static_cast<std::uint8_t>(sig.algorithm),
                  static_cast<std::uint8_t>(sig.hash)};
    if (sig.version == 4) {
        trailer.push_back(static_cast<std::uint8_t>(sig.hashed_area.size() >> 8));
        trailer.push_back(static_cast<std::uint8_t>(sig.hashed_area.size()));
    } else {
        append_u32(trailer, sig.hashed_area.size());
    }
    trailer.insert(trailer.end(), sig.hashed_area.begin(), sig.hashed_area.end());
    // Taken before the closing octets are added, as they are not counted. A v4 signature with 6
    // hashed octets has 4 + 2 + 6 = 12, so the trailer ends in 04 FF 00 00 00 0C.
    const std::size_t hashed_len = trailer.size();
    trailer.push_back(sig.version);
    trailer.push_back(0xFF);
    append_u32(trailer, hashed_len);
    hasher->update(trailer);
    auto d = hasher->finish();
    if (!d) return std::unexpected(d.error());
    // A cheap filter for a wrong digest. A match of two octets proves nothing, so the verification
    // below still decides.
    if (d->size() < 2 || (*d)[0] != sig.digest_prefix[0] || (*d)[1] != sig.digest_prefix[1])
        return fail(ErrorKind::Policy, "bad signature");
    if (auto r = internal::verify_signature(signer, sig, *d); !r) return std::unexpected(r.error());
    return created;
}

// The four certification types, from generic to positive, are treated alike.
bool is_certification(std::uint8_t type) {
    return type >= 0x10 && type <= 0x13;
}

}  // namespace

// First looks for one valid self-signature that ties the primary key together, then collects the
// subkeys usable for encryption. A bad subkey is left out rather than failing the certificate, so
// success can come with an empty list and callers have to check for that.
Result<ValidCertificate> validate_certificate(const Certificate& cert, const Policy& policy) {
    const std::int64_t now = policy.time.time_since_epoch().count();
    const PublicKey& primary = cert.primary;
    if (!signing_key_accepted(primary))
        return fail(ErrorKind::Policy, "primary key algorithm or size refused");
    if (static_cast<std::int64_t>(primary.creation_time) > now)
        return fail(ErrorKind::Policy, "primary key created in the future");
    const Bytes primary_input = key_hash_input(primary);

    // One valid signature is enough, either a direct key signature (0x1F) or a certification on a
    // user ID. The user IDs are tried only if no direct signature passes.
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
        // The prefix octet keeps user IDs and attributes apart in the hash, so a signature over
        // one cannot stand for the other.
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
        // The primary key comes first, then the subkey, so the binding signature holds for this
        // pair only.
        data.insert(data.end(), sub_input.begin(), sub_input.end());
        // The newest correct binding signature decides.
        const Signature* newest = nullptr;
        std::uint32_t newest_time = 0;
        for (const auto& sig : subkey.signatures) {
            if (sig.type != 0x18) continue;
            auto created = check_signature(sig, primary, data, now);
            if (!created) continue;
            // On equal times the later one in the packet order wins. Signatures that fail the
            // check are already skipped, so a newer but invalid one cannot displace a valid one.
            if (newest == nullptr || *created >= newest_time) {
                newest = &sig;
                newest_time = *created;
            }
        }
        if (newest == nullptr) continue;
        // 0x0C combines the flags for encrypting communications (0x04) and storage (0x08); either
        // is enough. Flags of 0x02 give 0 and the subkey is skipped, even if an older binding
        // signature allowed encryption.
        if (!newest->key_flags || (*newest->key_flags & 0x0C) == 0) continue;
        if (!encryption_key_accepted(subkey.key)) continue;
        // The list stores pointers into `cert`, so the certificate has to outlive the result and
        // its subkeys must not be moved or resized meanwhile.
        valid.encryption_subkeys.push_back(&subkey);
    }
    return valid;
}

}  // namespace openpgp
