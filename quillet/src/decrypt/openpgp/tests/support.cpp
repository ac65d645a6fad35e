/*
 * Takes the tests through a whole decryption without an agent. decrypt_all builds a Decryptor,
 * which calls back into KnownKeyHelper: decrypt finds the PKESK for one of the certificate's
 * encryption subkeys and offers a session key, either a known one or one worked out with a private
 * key, and check_structure judges the layers. The helper keeps what it was shown in public
 * members, which a test reads after decrypt_all has returned. A SecretKeyDecryptor has to come
 * from load, since raw_decrypt works on the key and secret values that load stored.
 */
#include "support.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>

#include "internal.hpp"

namespace openpgp::test {

// Throws instead of returning nothing, so that a missing fixture ends the test with its path. An
// empty file is no error and gives empty Bytes.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes upper and lower case. Spaces may stand between octets but not inside one, because a space
// is looked for only where a pair would start. An empty string gives empty Bytes.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            // Together with the loop's i += 2 this moves on by one. In "AC 03" the pair at 0 gives
            // AC, the space at 2 leads to 3, and the pair there gives 03. For a space at 0 the
            // unsigned index wraps round and still arrives at 1.
            --i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// Reads triples of file name, algorithm and hex key, split at white space, so the hex itself can't
// contain spaces. If the file can't be opened the map stays empty, and a caller's at() then
// throws. A name listed twice keeps its last key.
std::map<std::string, KnownSessionKey> fixture_session_keys() {
    std::map<std::string, KnownSessionKey> keys;
    std::ifstream in(data_path("session-keys.txt"));
    std::string file, algorithm, hex;
    while (in >> file >> algorithm >> hex) {
        SymmetricAlgorithm a = algorithm == "aes128"   ? SymmetricAlgorithm::Aes128
                               : algorithm == "aes192" ? SymmetricAlgorithm::Aes192
                                                       : SymmetricAlgorithm::Aes256;
        keys[file] = KnownSessionKey{a, from_hex(hex)};
    }
    return keys;
}

Result<Certificate> KnownKeyHelper::decrypt(std::span<const Pkesk> pkesks, std::span<const Skesk> skesks,
                                            std::optional<SymmetricAlgorithm> symmetric,
                                            const SessionKeyTrial& try_session_key) {
    // Recorded before anything can fail, so a test can look at what was offered even when
    // decryption is refused.
    seen_pkesks.assign(pkesks.begin(), pkesks.end());
    seen_skesks = skesks.size();
    seen_symmetric = symmetric;
    auto valid = validate_certificate(certificate_, Policy::standard_now());
    if (!valid) return std::unexpected(valid.error());
    // Subkeys are tried in the outer loop and PKESKs in the inner one, and the first pair that
    // fits decides: every path below it returns, without trying another. A PKESK with no recipient
    // named aliases no fingerprint, so it is passed over and can end in the error at the bottom.
    for (const Subkey* subkey : valid->encryption_subkeys) {
        for (const Pkesk& pkesk : pkesks) {
            if (pkesk.algorithm != subkey->key.algorithm || !pkesk.recipient.aliases(subkey->key.fingerprint))
                continue;
            // A private key wins over a known session key. With neither set nothing is tried,
            // session_key_accepted keeps its initial false, and the call ends in "decryption
            // unsuccessful".
            if (private_key != nullptr) {
                auto sk = decrypt_pkesk(pkesk, *private_key, symmetric);
                if (!sk) return std::unexpected(sk.error());
                // Kept before the trial, so a test can compare the derived key with the known one
                // even if the decryptor turns it down.
                derived = SessionKey{sk->algorithm, sk->key};
                session_key_accepted = try_session_key(sk->algorithm, sk->key);
            } else if (session_key_) {
                session_key_accepted = try_session_key(session_key_->algorithm, session_key_->key);
            }
            if (!session_key_accepted) return std::unexpected(Error{ErrorKind::Callback, "decryption unsuccessful"});
            return certificate_;
        }
    }
    return std::unexpected(Error{ErrorKind::Callback, "missing or ambiguous recipient"});
}

// Accepts one encryption layer on the outside with nothing but compression inside. Encryption then
// Compression passes; Encryption then Signature does not. The layers are stored first, so a test
// can inspect a structure that was refused.
Result<void> KnownKeyHelper::check_structure(std::span<const Layer> layers) {
    seen_layers.assign(layers.begin(), layers.end());
    if (layers.empty() || layers[0].kind != LayerKind::Encryption)
        return std::unexpected(Error{ErrorKind::Callback, "unsupported message structure"});
    for (std::size_t i = 1; i < layers.size(); ++i)
        if (layers[i].kind != LayerKind::Compression)
            return std::unexpected(Error{ErrorKind::Callback, "unsupported message structure"});
    return {};
}

// Puts an error from either stage, creating the Decryptor or reading from it, into plaintext. Text
// gathered before a failed read is dropped, and processed stays false, so a caller never sees part
// of a message as a result.
Decrypted decrypt_all(std::span<const std::uint8_t> message, DecryptionHelper& helper) {
    Decrypted result;
    auto d = Decryptor::create(message, Policy::standard_now(), helper);
    if (!d) {
        result.plaintext = std::unexpected(d.error());
        return result;
    }
    std::string text;
    // Smaller than the 244 octets of the fixture plaintext, so those tests need several reads and
    // also cover the joins between them.
    std::uint8_t buf[100];
    for (;;) {
        auto n = d->read(buf);
        if (!n) {
            result.plaintext = std::unexpected(n.error());
            return result;
        }
        if (*n == 0) break;
        text.append(reinterpret_cast<const char*>(buf), *n);
    }
    result.plaintext = text;
    result.processed = d->message_processed();
    return result;
}

// ---------------------------------------------------------------------------

namespace {

using Pkey = internal::Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = internal::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Bn = internal::Owned<BIGNUM, BN_clear_free>;
using BnCtx = internal::Owned<BN_CTX, BN_CTX_free>;

// Asks for the length with a null buffer first, then derives into a buffer of that size. The
// second call writes back the length it really used, and the result is cut to it. The octets are
// the bare shared secret; raw_decrypt adds any prefix.
Result<SecretBytes> derive(EVP_PKEY* own, EVP_PKEY* peer) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
        return std::unexpected(Error{ErrorKind::Crypto, "derive setup"});
    SecretBytes out(len);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0) return std::unexpected(Error{ErrorKind::Crypto, "derive"});
    out.resize(len);
    return out;
}

// Gives the names by which OpenSSL looks up a group. ec_pkey needs a curve that has one;
// raw_decrypt deals with Curve25519Legacy before it gets there, as that curve goes through the
// X25519 key type.
const char* group_of(Curve c) {
    switch (c) {
        case Curve::NistP256: return "P-256";
        case Curve::NistP384: return "P-384";
        case Curve::NistP521: return "P-521";
        case Curve::BrainpoolP256r1: return "brainpoolP256r1";
        case Curve::BrainpoolP384r1: return "brainpoolP384r1";
        case Curve::BrainpoolP512r1: return "brainpoolP512r1";
        default: return nullptr;
    }
}

// Builds a key pair when priv is given and a public key alone when it is null. pub is the encoded
// point, with its leading format octet. Returns an empty Pkey if OpenSSL doesn't accept the
// values.
Pkey ec_pkey(Curve curve, std::span<const std::uint8_t> pub, const Bytes* priv) {
    internal::Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_of(curve), 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    // The builder only refers to the values pushed into it until OSSL_PARAM_BLD_to_param copies
    // them, so d has to stay alive until that call.
    Bn d(priv ? BN_bin2bn(priv->data(), static_cast<int>(priv->size()), nullptr) : nullptr);
    if (d) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    internal::Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    // The selection must match what was pushed: only EVP_PKEY_KEYPAIR makes OpenSSL take over the
    // private scalar, without which nothing could be derived.
    if (EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return Pkey(raw);
}

}  // namespace

// Walks the packets until the public part of a secret key has the wanted fingerprint, then copies
// out its secret values. Returns nothing if no key matches, if a packet can't be read, or if the
// matching key is protected, cut short or of another algorithm.
std::optional<SecretKeyDecryptor> SecretKeyDecryptor::load(std::span<const std::uint8_t> secret_keys,
                                                           const Fingerprint& fingerprint) {
    internal::Cursor c(secret_keys);
    while (!c.empty()) {
        auto packet = internal::read_packet(c, secret_keys.size());
        if (!packet) return std::nullopt;
        // Tag 5 is a primary secret key and tag 7 a secret subkey; either may match. Other
        // packets, such as User IDs and signatures, are stepped over.
        if (packet->tag != 7 && packet->tag != 5) continue;
        std::size_t consumed = 0;
        auto key = internal::parse_public_key(packet->body, consumed);
        if (!key || key->fingerprint != fingerprint) continue;
        // The secret part starts right behind the public fields, whose length parse_public_key put
        // into consumed. Its first octet tells how it is protected, and 0 means the values follow
        // in the clear.
        internal::Cursor s(packet->body.subspan(consumed));
        if (s.u8() != std::optional<std::uint8_t>(0)) return std::nullopt;  // protected: not for tests
        SecretKeyDecryptor d;
        d.key_ = *key;
        switch (key->algorithm) {
            case PublicKeyAlgorithm::RsaEncryptSign:
            case PublicKeyAlgorithm::RsaEncryptOnly:
                // The order d, p, q, u matters, as raw_decrypt takes d from index 0.
                for (int i = 0; i < 4; ++i) {
                    auto m = s.mpi();
                    if (!m) return std::nullopt;
                    d.secret_mpis.emplace_back(m->begin(), m->end());
                }
                break;
            case PublicKeyAlgorithm::Ecdh: {
                auto m = s.mpi();
                if (!m) return std::nullopt;
                d.secret_mpis.emplace_back(m->begin(), m->end());
                break;
            }
            case PublicKeyAlgorithm::X25519:
            case PublicKeyAlgorithm::X448: {
                // These algorithms store the secret as a plain string of fixed length, 32 or 56
                // octets, with no MPI bit count in front.
                auto m = s.take(key->algorithm == PublicKeyAlgorithm::X25519 ? 32 : 56);
                if (!m) return std::nullopt;
                d.native_secret.assign(m->begin(), m->end());
                break;
            }
            default: return std::nullopt;
        }
        return d;
    }
    return std::nullopt;
}

// Does the private-key step alone; unpadding or unwrapping is left to the caller. The branch
// follows the key's algorithm, so the PKESK must be one made for that algorithm.
Result<SecretBytes> SecretKeyDecryptor::raw_decrypt(const Pkesk& pkesk) {
    switch (key_.algorithm) {
        case PublicKeyAlgorithm::RsaEncryptSign:
        case PublicKeyAlgorithm::RsaEncryptOnly: {
            Bn c(BN_bin2bn(pkesk.rsa_c.data(), static_cast<int>(pkesk.rsa_c.size()), nullptr));
            Bn d(BN_bin2bn(secret_mpis[0].data(), static_cast<int>(secret_mpis[0].size()), nullptr));
            Bn n(BN_bin2bn(key_.rsa_n.data(), static_cast<int>(key_.rsa_n.size()), nullptr));
            Bn m(BN_new());
            BnCtx ctx(BN_CTX_new());
            // Plain c^d mod n. It needs only the first stored value, not the primes. With a
            // 2048-bit modulus the padded block 00 02 ... comes out as 255 octets starting with
            // 02, because the number has no leading zero.
            BN_mod_exp(m.get(), c.get(), d.get(), n.get(), ctx.get());
            // Like the agent: big-endian, leading zero octets dropped.
            SecretBytes out(static_cast<std::size_t>(BN_num_bytes(m.get())));
            BN_bn2bin(m.get(), out.data());
            return out;
        }
        case PublicKeyAlgorithm::Ecdh: {
            if (key_.curve == Curve::Curve25519Legacy) {
                // The secret scalar is stored big-endian; X25519 wants it
                // little-endian.
                Bytes scalar(32 - std::min<std::size_t>(32, secret_mpis[0].size()), 0);
                // An MPI loses its leading zeros, so a 31-octet value gets one zero in front to
                // make 32. This must happen before the reversal, which moves that zero to the end,
                // where the most significant octet belongs.
                scalar.insert(scalar.end(), secret_mpis[0].begin(), secret_mpis[0].end());
                std::reverse(scalar.begin(), scalar.end());
                Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32));
                // Skips the 0x40 octet that marks a native point, so ephemeral has to hold 33
                // octets here.
                Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pkesk.ephemeral.data() + 1, 32));
                auto shared = derive(own.get(), peer.get());
                if (!shared) return shared;
                // Puts the same marker back, giving 0x40 and the 32-octet shared secret, 33 octets
                // in all.
                SecretBytes out{0x40};
                out.insert(out.end(), shared->begin(), shared->end());
                return out;
            }
            Pkey own = ec_pkey(key_.curve, key_.ecc_point, &secret_mpis[0]);
            Pkey peer = ec_pkey(key_.curve, pkesk.ephemeral, nullptr);
            if (!own || !peer) return std::unexpected(Error{ErrorKind::Crypto, "EC key"});
            auto shared = derive(own.get(), peer.get());
            if (!shared) return shared;
            // OpenSSL gives X alone; the module reads only X of 04||X||Y.
            SecretBytes out{0x04};
            out.insert(out.end(), shared->begin(), shared->end());
            // Fills the place of Y with zeros to keep the length of an uncompressed point: for
            // P-256 that is 1 + 2 * 32 = 65 octets.
            out.resize(1 + 2 * shared->size(), 0);
            return out;
        }
        case PublicKeyAlgorithm::X25519:
        case PublicKeyAlgorithm::X448: {
            // Unlike Curve25519Legacy, secret and point are already in the byte order that X25519
            // and X448 use, so there is no reversal and no prefix on either side.
            const int type = key_.algorithm == PublicKeyAlgorithm::X25519 ? EVP_PKEY_X25519 : EVP_PKEY_X448;
            Pkey own(EVP_PKEY_new_raw_private_key(type, nullptr, native_secret.data(), native_secret.size()));
            Pkey peer(EVP_PKEY_new_raw_public_key(type, nullptr, pkesk.ephemeral.data(), pkesk.ephemeral.size()));
            return derive(own.get(), peer.get());
        }
        default: return std::unexpected(Error{ErrorKind::Unsupported, "test decryptor"});
    }
}

}  // namespace openpgp::test
