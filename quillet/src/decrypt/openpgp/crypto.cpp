// The OpenSSL back end: digests, signature verification, ciphers, AEAD,
// HKDF. Every OpenSSL object lives in a unique_ptr with its free function.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "internal.hpp"

namespace openpgp {

// Maps the package's algorithm enums and raw key material onto OpenSSL calls, and reports failures
// as a Result with an ErrorKind. Small lookup functions translate enums to OpenSSL names and
// sizes, answering null or 0 for what they do not know. Signature checks take a finished digest,
// rebuild an OpenSSL public key from the stored numbers or point, and branch on the key's
// algorithm. Decryption fetches a cipher by name and runs it in one shot; the AEAD path appends
// plaintext to the caller's buffer and cuts it back if the tag does not match. A Hasher is
// created, updated any number of times, then finished once.
void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

// Key length in bytes, with 0 for an algorithm not listed. An empty key would equal that 0, which
// is why aead_decrypt also asks aes_name whether the algorithm is AES.
std::size_t key_size(SymmetricAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case SymmetricAlgorithm::TripleDes: return 24;
        case SymmetricAlgorithm::Idea:
        case SymmetricAlgorithm::Blowfish:
        case SymmetricAlgorithm::Cast5: return 16;
        case SymmetricAlgorithm::Aes128: return 16;
        case SymmetricAlgorithm::Aes192: return 24;
        case SymmetricAlgorithm::Aes256: return 32;
        case SymmetricAlgorithm::Camellia128: return 16;
        case SymmetricAlgorithm::Camellia192: return 24;
        case SymmetricAlgorithm::Camellia256: return 32;
        default: return 0;
    }
}

}  // namespace openpgp

namespace openpgp::internal {

namespace {

using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Cipher = Owned<EVP_CIPHER, EVP_CIPHER_free>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Bn = Owned<BIGNUM, BN_free>;
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using EcdsaSig = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using Kdf = Owned<EVP_KDF, EVP_KDF_free>;
using KdfCtx = Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Mac = Owned<EVP_MAC, EVP_MAC_free>;
using MacCtx = Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;

// OpenSSL takes many lengths as int. A plain cast would turn a 64-bit size of 2^32 + 5 into 5 and
// process just a prefix, so a size that does not fit becomes -1 instead.
int to_int(std::size_t n) {
    return n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(n);
}

// Null covers two cases: hash_name does not list the hash, or OpenSSL does not know the name. The
// result points to an object OpenSSL owns, so callers must not free it.
const EVP_MD* md_of(HashAlgorithm hash) {
    const char* name = hash_name(hash);
    return name == nullptr ? nullptr : EVP_get_digestbyname(name);
}

// Builds a public key from the values pushed into the builder, which stays the caller's. The
// builder refers to pushed BIGNUMs rather than copying them, so they must still be alive when the
// conversion here runs.
Result<Pkey> pkey_from_params(const char* type, OSSL_PARAM_BLD* bld) {
    Params params(OSSL_PARAM_BLD_to_param(bld));
    if (!params) return fail(ErrorKind::Crypto, "OSSL_PARAM_BLD_to_param failed");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* raw = nullptr;
    // Import can fail because of the key's own values, such as an EC point that is not on its
    // curve, hence Policy and not Crypto. raw stays null unless the import succeeds, and the Pkey
    // returned below then takes ownership of it.
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return fail(ErrorKind::Policy, "public key not accepted by the crypto back end");
    return Pkey(raw);
}

// Reads modulus and exponent as big-endian integers. Both Bn objects have to outlive the call to
// pkey_from_params, because the builder only refers to them.
Result<Pkey> rsa_key(const PublicKey& key) {
    Bn n(BN_bin2bn(key.rsa_n.data(), to_int(key.rsa_n.size()), nullptr));
    Bn e(BN_bin2bn(key.rsa_e.data(), to_int(key.rsa_e.size()), nullptr));
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return fail(ErrorKind::Crypto, "RSA key import failed");
    return pkey_from_params("RSA", bld.get());
}

// Hands the encoded point to OpenSSL whole, which decodes it for the named group. Curves without a
// group name, the two Curve25519-based ones included, end here as Unsupported.
Result<Pkey> ec_key(const PublicKey& key) {
    const char* group = curve_group_name(key.curve);
    if (group == nullptr) return fail(ErrorKind::Unsupported, "unsupported curve");
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, key.ecc_point.data(),
                                          key.ecc_point.size()))
        return fail(ErrorKind::Crypto, "EC key import failed");
    return pkey_from_params("EC", bld.get());
}

// Left-pads a big-endian integer to `size` bytes; fails when it is longer.
std::optional<Bytes> pad_left(std::span<const std::uint8_t> v, std::size_t size) {
    // Stripping has to come before the length test, so that a value with surplus zeros in front
    // still fits. With size 4, the bytes 01 02 become 00 00 01 02, while five significant bytes
    // give nullopt.
    v = strip_leading_zeros(v);
    if (v.size() > size) return std::nullopt;
    Bytes out(size - v.size(), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// The signed message is the OpenPGP digest itself. No hash is named at init because Ed25519 and
// Ed448 do their own hashing inside and OpenSSL rejects an explicit one. They also work only in
// one shot, so there is no separate update step.
Result<void> verify_raw_eddsa(int type, std::span<const std::uint8_t> pub, std::span<const std::uint8_t> sig,
                              std::span<const std::uint8_t> digest) {
    Pkey pkey(EVP_PKEY_new_raw_public_key(type, nullptr, pub.data(), pub.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) <= 0)
        return fail(ErrorKind::Crypto, "EdDSA key import failed");
    // Only 1 means a valid signature. Zero and negative results are both refused, so an internal
    // error can't pass as success.
    if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) != 1)
        return fail(ErrorKind::Policy, "bad signature");
    return {};
}

}  // namespace

// The same strings serve md_of and the HKDF digest parameter, so they must be names OpenSSL
// accepts in both places. Being listed only makes a hash computable; whether it is acceptable for
// a signature is not decided here. The switch has no default, which lets a compiler warn about a
// new enumerator, and other values fall through to null.
const char* hash_name(HashAlgorithm hash) {
    switch (hash) {
        case HashAlgorithm::Md5: return "MD5";
        case HashAlgorithm::Sha1: return "SHA1";
        case HashAlgorithm::Ripemd160: return "RIPEMD160";
        case HashAlgorithm::Sha256: return "SHA256";
        case HashAlgorithm::Sha384: return "SHA384";
        case HashAlgorithm::Sha512: return "SHA512";
        case HashAlgorithm::Sha224: return "SHA224";
        case HashAlgorithm::Sha3_256: return "SHA3-256";
        case HashAlgorithm::Sha3_512: return "SHA3-512";
    }
    return nullptr;
}

// Digest length in bytes, or 0 when the hash is unknown or not available in OpenSSL.
std::size_t hash_size(HashAlgorithm hash) {
    const EVP_MD* md = md_of(hash);
    return md == nullptr ? 0 : static_cast<std::size_t>(EVP_MD_get_size(md));
}

Result<Hasher> Hasher::create(HashAlgorithm hash) {
    const EVP_MD* md = md_of(hash);
    if (md == nullptr) return fail(ErrorKind::Unsupported, "unsupported hash algorithm");
    Hasher h;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The context is stored before it is initialised, so if the init fails, the destructor of h
    // frees it on the early return.
    h.ctx_ = ctx;
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1)
        return fail(ErrorKind::Crypto, "digest init failed");
    return h;
}

// The source is left with a null context, which its destructor can pass to EVP_MD_CTX_free without
// effect. Without this, both objects would free the same context.
Hasher::Hasher(Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Hasher& Hasher::operator=(Hasher&& other) noexcept {
    // On self-assignment the free below would release the context, and the exchange would then put
    // the dead pointer straight back.
    if (this != &other) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}
Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Hasher::update(std::span<const std::uint8_t> data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Finalising ends the computation, and no method here initialises the context again, so a Hasher
// gives one digest. The buffer starts at OpenSSL's largest digest size and is cut to the real
// length, 32 bytes for SHA-256.
Result<Bytes> Hasher::finish() {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1)
        return fail(ErrorKind::Crypto, "digest failed");
    out.resize(len);
    return out;
}

// Hashes the parts as one continuous string. The boundaries leave no trace: "ab" then "c" gives
// the same digest as "a" then "bc".
Result<Bytes> digest(HashAlgorithm hash, std::span<const std::span<const std::uint8_t>> parts) {
    auto h = Hasher::create(hash);
    if (!h) return std::unexpected(h.error());
    for (auto part : parts) h->update(part);
    return h->finish();
}

Curve curve_from_oid(std::span<const std::uint8_t> oid) {
    struct Known {
        Curve curve;
        std::initializer_list<std::uint8_t> oid;
    };
    static const Known known[] = {
        {Curve::NistP256, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}},
        {Curve::NistP384, {0x2B, 0x81, 0x04, 0x00, 0x22}},
        {Curve::NistP521, {0x2B, 0x81, 0x04, 0x00, 0x23}},
        {Curve::BrainpoolP256r1, {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}},
        {Curve::BrainpoolP384r1, {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}},
        {Curve::BrainpoolP512r1, {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}},
        {Curve::Ed25519Legacy, {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01}},
        {Curve::Curve25519Legacy, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01}},
    };
    // The whole identifier must match, length included. P-384 and P-521 differ only in their last
    // byte, so a prefix match would confuse them.
    for (const auto& k : known)
        if (std::ranges::equal(oid, k.oid)) return k.curve;
    return Curve::Unknown;
}

// Null means that the curve can't be used through OpenSSL's "EC" key type. ec_key relies on this
// to turn away the Curve25519-based curves, which need other key types.
const char* curve_group_name(Curve curve) {
    switch (curve) {
        case Curve::NistP256: return "P-256";
        case Curve::NistP384: return "P-384";
        case Curve::NistP521: return "P-521";
        case Curve::BrainpoolP256r1: return "brainpoolP256r1";
        case Curve::BrainpoolP384r1: return "brainpoolP384r1";
        case Curve::BrainpoolP512r1: return "brainpoolP512r1";
        default: return nullptr;
    }
}

// Nominal size in bits, not rounded to bytes: 521 bits take 66 bytes, so a conversion has to round
// up. An unknown curve counts as 0.
std::size_t curve_bits(Curve curve) {
    switch (curve) {
        case Curve::NistP256:
        case Curve::BrainpoolP256r1:
        case Curve::Ed25519Legacy:
        case Curve::Curve25519Legacy: return 256;
        case Curve::NistP384:
        case Curve::BrainpoolP384r1: return 384;
        case Curve::NistP521: return 521;
        case Curve::BrainpoolP512r1: return 512;
        case Curve::Unknown: return 0;
    }
    return 0;
}

// Expects the digest already computed; nothing here hashes the signed data. Malformed means that
// the signature or key has the wrong shape, Policy that the algorithms disagree, OpenSSL refused
// the key, or the signature does not verify. Only the RSA branch reads sig.hash, so for the other
// algorithms the caller alone ties the digest to the declared hash.
Result<void> verify_signature(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> digest) {
    // The two RSA identifiers name the same mathematics and may stand for each other in either
    // direction. Any other pair must be equal, so an Ed25519 signature is refused for an
    // EddsaLegacy key.
    if (sig.algorithm != key.algorithm &&
        !(sig.algorithm == PublicKeyAlgorithm::RsaEncryptSign && key.algorithm == PublicKeyAlgorithm::RsaSignOnly) &&
        !(sig.algorithm == PublicKeyAlgorithm::RsaSignOnly && key.algorithm == PublicKeyAlgorithm::RsaEncryptSign))
        return fail(ErrorKind::Policy, "signature algorithm does not match the key");
    switch (key.algorithm) {
        case PublicKeyAlgorithm::RsaEncryptSign:
        case PublicKeyAlgorithm::RsaSignOnly: {
            if (sig.mpis.size() != 1) return fail(ErrorKind::Malformed, "RSA signature needs one MPI");
            auto pkey = rsa_key(key);
            if (!pkey) return std::unexpected(pkey.error());
            // OpenPGP integers are stored without leading zeros, but OpenSSL wants an RSA
            // signature exactly as long as the modulus. With a 2048-bit modulus, a 255-byte value
            // gets one zero byte in front to make 256. A value longer than the modulus can't be a
            // valid signature.
            auto s = pad_left(sig.mpis[0], strip_leading_zeros(key.rsa_n).size());
            if (!s) return fail(ErrorKind::Policy, "bad signature");
            const EVP_MD* md = md_of(sig.hash);
            PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
            // Naming the digest makes OpenSSL check the hash identifier inside the PKCS#1 padding
            // too, so a signature made with a different hash than sig.hash fails. Padding and
            // digest have to be set after the init call.
            if (md == nullptr || !ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
                EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0)
                return fail(ErrorKind::Crypto, "RSA verify setup failed");
            if (EVP_PKEY_verify(ctx.get(), s->data(), s->size(), digest.data(), digest.size()) != 1)
                return fail(ErrorKind::Policy, "bad signature");
            return {};
        }
        case PublicKeyAlgorithm::Ecdsa: {
            if (sig.mpis.size() != 2) return fail(ErrorKind::Malformed, "ECDSA signature needs two MPIs");
            auto pkey = ec_key(key);
            if (!pkey) return std::unexpected(pkey.error());
            EcdsaSig es(ECDSA_SIG_new());
            BIGNUM* r = BN_bin2bn(sig.mpis[0].data(), to_int(sig.mpis[0].size()), nullptr);
            BIGNUM* s = BN_bin2bn(sig.mpis[1].data(), to_int(sig.mpis[1].size()), nullptr);
            // ECDSA_SIG_set0 takes over r and s only when it succeeds. That is why they are raw
            // pointers: on failure they are freed here, where BN_free accepts null, and after
            // success es frees them.
            if (!es || r == nullptr || s == nullptr || ECDSA_SIG_set0(es.get(), r, s) != 1) {
                BN_free(r);
                BN_free(s);
                return fail(ErrorKind::Crypto, "ECDSA signature import failed");
            }
            unsigned char* der = nullptr;
            // OpenPGP carries r and s as two integers, while EVP_PKEY_verify expects them as one
            // DER sequence. Passing a null der lets OpenSSL allocate the buffer, which der_owner
            // then releases on every way out.
            int der_len = i2d_ECDSA_SIG(es.get(), &der);
            if (der_len <= 0) return fail(ErrorKind::Crypto, "ECDSA signature encoding failed");
            std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> der_owner(der);
            PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
            if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return fail(ErrorKind::Crypto, "ECDSA setup failed");
            if (EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len), digest.data(), digest.size()) != 1)
                return fail(ErrorKind::Policy, "bad signature");
            return {};
        }
        case PublicKeyAlgorithm::EddsaLegacy: {
            if (key.curve != Curve::Ed25519Legacy) return fail(ErrorKind::Unsupported, "unsupported EdDSA curve");
            if (sig.mpis.size() != 2) return fail(ErrorKind::Malformed, "EdDSA signature needs two MPIs");
            // The legacy encoding puts the marker byte 0x40 before the 32-byte native point, 33
            // bytes in all. The marker is dropped below before the key is imported.
            if (key.ecc_point.size() != 33 || key.ecc_point[0] != 0x40)
                return fail(ErrorKind::Malformed, "bad Ed25519 point");
            // Each half is padded to 32 bytes separately, because integer encoding drops leading
            // zeros. If r came as 31 bytes and were joined unpadded, s would start one byte early
            // and a good signature would fail.
            auto r = pad_left(sig.mpis[0], 32);
            auto s = pad_left(sig.mpis[1], 32);
            if (!r || !s) return fail(ErrorKind::Policy, "bad signature");
            r->insert(r->end(), s->begin(), s->end());
            return verify_raw_eddsa(EVP_PKEY_ED25519, std::span(key.ecc_point).subspan(1), *r, digest);
        }
        // The two newer algorithms keep key and signature as plain octet strings, so they go to
        // OpenSSL as stored, with no padding or prefix to handle.
        case PublicKeyAlgorithm::Ed25519:
            return verify_raw_eddsa(EVP_PKEY_ED25519, key.native_key, sig.native_signature, digest);
        case PublicKeyAlgorithm::Ed448:
            return verify_raw_eddsa(EVP_PKEY_ED448, key.native_key, sig.native_signature, digest);
        default:
            return fail(ErrorKind::Unsupported, "unsupported signature algorithm");
    }
}

// ---------------------------------------------------------------------------
// Symmetric ciphers

namespace {

// CFB without a number means feedback of a full block, not the CFB1 or CFB8 variants. The
// spellings of the IDEA, CAST5 and Blowfish names are repeated in fetch_cipher and have to change
// together.
const char* cfb_cipher_name(SymmetricAlgorithm algorithm) {
    switch (algorithm) {
        case SymmetricAlgorithm::TripleDes: return "DES-EDE3-CFB";
        case SymmetricAlgorithm::Idea: return "IDEA-CFB";
        case SymmetricAlgorithm::Cast5: return "CAST5-CFB";
        case SymmetricAlgorithm::Blowfish: return "BF-CFB";
        case SymmetricAlgorithm::Aes128: return "AES-128-CFB";
        case SymmetricAlgorithm::Aes192: return "AES-192-CFB";
        case SymmetricAlgorithm::Aes256: return "AES-256-CFB";
        case SymmetricAlgorithm::Camellia128: return "CAMELLIA-128-CFB";
        case SymmetricAlgorithm::Camellia192: return "CAMELLIA-192-CFB";
        case SymmetricAlgorithm::Camellia256: return "CAMELLIA-256-CFB";
        default: return nullptr;
    }
}

// Rows follow the key size and columns the mode, so Aes192 with "GCM" gives names[1][1]. Null for
// a cipher other than AES is what keeps Camellia out of the AEAD code. Any mode not compared below
// lands in the CBC column, so a new mode needs its own test as well as its own column.
const char* aes_name(SymmetricAlgorithm algorithm, const char* mode) {
    static const char* const names[3][4] = {
        {"AES-128-OCB", "AES-128-GCM", "AES-128-CTR", "AES-128-CBC"},
        {"AES-192-OCB", "AES-192-GCM", "AES-192-CTR", "AES-192-CBC"},
        {"AES-256-OCB", "AES-256-GCM", "AES-256-CTR", "AES-256-CBC"},
    };
    int row = algorithm == SymmetricAlgorithm::Aes128   ? 0
              : algorithm == SymmetricAlgorithm::Aes192 ? 1
              : algorithm == SymmetricAlgorithm::Aes256 ? 2
                                                        : -1;
    if (row < 0) return nullptr;
    int col = std::strcmp(mode, "OCB") == 0   ? 0
              : std::strcmp(mode, "GCM") == 0 ? 1
              : std::strcmp(mode, "CTR") == 0 ? 2
                                              : 3;
    return names[row][col];
}

// IDEA, CAST5 and Blowfish live in OpenSSL's legacy provider. Old entries
// may be encrypted with them, so they are fetched from a library context of
// this module's own: loading the provider into the default context would
// change what the rest of the process gets. The context lives as long as the
// process.
OSSL_LIB_CTX* legacy_context() {
    // The initialiser runs once, even with several threads calling. A failure is kept as well: the
    // null stays for the rest of the process, and the load is not retried.
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (c == nullptr) return c;
        // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so
        // both are named. Freeing the context on failure also releases a provider that did load.
        if (OSSL_PROVIDER_load(c, "legacy") == nullptr || OSSL_PROVIDER_load(c, "default") == nullptr) {
            OSSL_LIB_CTX_free(c);
            return static_cast<OSSL_LIB_CTX*>(nullptr);
        }
        return c;
    }();
    return context;
}

// The process's default context is tried first, and the private one only for the three legacy
// names. The null test must stay first, since strcmp and the error text below both read the name.
Result<Cipher> fetch_cipher(const char* name) {
    if (name == nullptr) return fail(ErrorKind::Unsupported, "unsupported symmetric algorithm");
    Cipher c(EVP_CIPHER_fetch(nullptr, name, nullptr));
    if (!c) {
        const bool legacy = std::strcmp(name, "IDEA-CFB") == 0 || std::strcmp(name, "CAST5-CFB") == 0 ||
                            std::strcmp(name, "BF-CFB") == 0;
        if (OSSL_LIB_CTX* ctx = legacy ? legacy_context() : nullptr) c.reset(EVP_CIPHER_fetch(ctx, name, nullptr));
    }
    if (!c) return fail(ErrorKind::Unsupported, std::string("cipher not available: ") + name);
    return c;
}

// Plain one-shot encryption or decryption without padding.
Result<void> run_cipher(const char* name, bool encrypt, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in, std::uint8_t* out) {
    auto cipher = fetch_cipher(name);
    if (!cipher) return std::unexpected(cipher.error());
    // OpenSSL takes the key as a bare pointer and reads as many bytes as the cipher needs, so a
    // shorter span would be read past its end. The IV's length is not checked here and must be
    // right in the caller, and out needs room for as many bytes as in holds.
    if (static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher->get())) != key.size())
        return fail(ErrorKind::SessionKey, "wrong key size");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int final_len = 0;
    // Empty input skips the update, leaving len at 0, so the final call writes at the start of
    // out. The modes used here, CFB and CTR, give exactly as many bytes as they take.
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher->get(), key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                           nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        (!in.empty() && EVP_CipherUpdate(ctx.get(), out, &len, in.data(), to_int(in.size())) != 1) ||
        EVP_CipherFinal_ex(ctx.get(), out + len, &final_len) != 1)
        return fail(ErrorKind::Crypto, "cipher operation failed");
    return {};
}

}  // namespace

std::size_t block_size(SymmetricAlgorithm algorithm) {
    switch (algorithm) {
        case SymmetricAlgorithm::TripleDes:
        case SymmetricAlgorithm::Idea:
        case SymmetricAlgorithm::Blowfish:
        case SymmetricAlgorithm::Cast5: return 8;
        case SymmetricAlgorithm::Aes128:
        case SymmetricAlgorithm::Aes192:
        case SymmetricAlgorithm::Aes256:
        case SymmetricAlgorithm::Camellia128:
        case SymmetricAlgorithm::Camellia192:
        case SymmetricAlgorithm::Camellia256: return 16;
        default: return 0;
    }
}

// Returns as many bytes as it was given and strips nothing, so any prefix the message format puts
// first is still there. CFB authenticates nothing: a wrong key of the right length gives garbage,
// not an error.
Result<SecretBytes> cfb_decrypt(SymmetricAlgorithm algorithm, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> ciphertext) {
    const std::size_t bs = block_size(algorithm);
    if (bs == 0) return fail(ErrorKind::Unsupported, "unsupported symmetric algorithm");
    SecretBytes out(ciphertext.size());
    // Sixteen zero bytes cover both block sizes, and only the first bs are passed on: 8 for
    // TripleDes, 16 for AES. The test for bs being 0 above keeps unknown algorithms from getting
    // this far.
    const std::array<std::uint8_t, 16> iv{};
    auto r = run_cipher(cfb_cipher_name(algorithm), false, key, std::span(iv).first(bs), ciphertext, out.data());
    if (!r) return std::unexpected(r.error());
    return out;
}

// aead_decrypt demands exactly these lengths. OCB takes 15 because its nonce has to be shorter
// than the 16-byte block.
std::size_t aead_nonce_size(AeadAlgorithm aead) {
    switch (aead) {
        case AeadAlgorithm::Eax: return 16;
        case AeadAlgorithm::Ocb: return 15;
        case AeadAlgorithm::Gcm: return 12;
    }
    return 0;
}

namespace {

// OMAC^t_K(M) of EAX: CMAC over the 16-byte block [t] followed by M.
Result<std::array<std::uint8_t, 16>> omac(SymmetricAlgorithm algorithm, std::span<const std::uint8_t> key,
                                          std::uint8_t t, std::span<const std::uint8_t> m) {
    Mac mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    MacCtx ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    // OpenSSL's CMAC is told its block cipher by the name of the CBC variant.
    const char* cbc = aes_name(algorithm, "CBC");
    if (!ctx || cbc == nullptr) return fail(ErrorKind::Crypto, "CMAC not available");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cbc), 0),
        OSSL_PARAM_construct_end(),
    };
    // The first block is fifteen zero bytes and then t. eax_decrypt uses 0 for the nonce, 1 for
    // the associated data and 2 for the ciphertext, so equal bytes in two roles still give
    // different MACs.
    std::array<std::uint8_t, 16> block{};
    block[15] = t;
    std::array<std::uint8_t, 16> out{};
    std::size_t out_len = 0;
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), block.data(), block.size()) != 1 ||
        (!m.empty() && EVP_MAC_update(ctx.get(), m.data(), m.size()) != 1) ||
        EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 || out_len != 16)
        return fail(ErrorKind::Crypto, "CMAC failed");
    return out;
}

// EAX is assembled from CMAC and CTR because OpenSSL has no EAX mode. The tag is checked over the
// ciphertext before anything is decrypted, so on a mismatch out has not been touched.
Result<void> eax_decrypt(SymmetricAlgorithm algorithm, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                         std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag,
                         SecretBytes& out) {
    auto n = omac(algorithm, key, 0, nonce);
    if (!n) return std::unexpected(n.error());
    auto h = omac(algorithm, key, 1, ad);
    if (!h) return std::unexpected(h.error());
    auto c = omac(algorithm, key, 2, ciphertext);
    if (!c) return std::unexpected(c.error());
    std::array<std::uint8_t, 16> expected{};
    // The tag is the XOR of the three MACs: bytes 0F, F0 and 01 give FE.
    for (std::size_t i = 0; i < 16; ++i) expected[i] = static_cast<std::uint8_t>((*n)[i] ^ (*h)[i] ^ (*c)[i]);
    // The size test has to come first because the comparison reads 16 bytes of tag. CRYPTO_memcmp
    // takes the same time wherever the first difference lies.
    if (tag.size() != 16 || CRYPTO_memcmp(expected.data(), tag.data(), 16) != 0)
        return fail(ErrorKind::Integrity, "authentication tag mismatch");
    const std::size_t start = out.size();
    out.resize(start + ciphertext.size());
    // The counter starts from the MAC of the nonce, not from the nonce itself.
    auto r = run_cipher(aes_name(algorithm, "CTR"), false, key, *n, ciphertext, out.data() + start);
    if (!r) {
        wipe(out.data() + start, ciphertext.size());
        out.resize(start);
        return r;
    }
    return {};
}

}  // namespace

// Appends the plaintext to out and leaves earlier content alone, so a caller can decrypt several
// chunks into one buffer. When it fails, out has the length it came with.
Result<void> aead_decrypt(AeadAlgorithm aead, SymmetricAlgorithm algorithm, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                          std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag,
                          SecretBytes& out) {
    // Both tests are needed: a 32-byte Camellia256 key has the right size, but aes_name gives null
    // for it.
    if (key.size() != key_size(algorithm) || aes_name(algorithm, "CTR") == nullptr)
        return fail(ErrorKind::Unsupported, "AEAD needs AES");
    if (nonce.size() != aead_nonce_size(aead) || tag.size() != aead_tag_size)
        return fail(ErrorKind::Malformed, "bad AEAD nonce or tag size");
    if (aead == AeadAlgorithm::Eax) return eax_decrypt(algorithm, key, nonce, ad, ciphertext, tag, out);

    auto cipher = fetch_cipher(aes_name(algorithm, aead == AeadAlgorithm::Ocb ? "OCB" : "GCM"));
    if (!cipher) return std::unexpected(cipher.error());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The order matters. The cipher is set without a key, then the nonce length and the tag, and
    // only then key and nonce, because OpenSSL would otherwise read the nonce at its default
    // length of 12, which is wrong for OCB's 15.
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher->get(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, to_int(nonce.size()), nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, to_int(tag.size()),
                            const_cast<std::uint8_t*>(tag.data())) != 1 ||
        EVP_DecryptInit_ex2(ctx.get(), nullptr, key.data(), nonce.data(), nullptr) != 1)
        return fail(ErrorKind::Crypto, "AEAD setup failed");
    int len = 0;
    // A null output pointer marks the input as associated data, which must go in before any
    // ciphertext.
    if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), to_int(ad.size())) != 1)
        return fail(ErrorKind::Crypto, "AEAD failed");
    const std::size_t start = out.size();
    // OCB may hold back a block until the final call, so leave room for it.
    out.resize(start + ciphertext.size() + 16);
    int n1 = 0;
    int n2 = 0;
    // The final call is what checks the tag, so the bytes written by the update count as
    // unverified until it succeeds. An empty ciphertext skips the update but still has its tag
    // checked against the nonce and associated data.
    bool ok = (ciphertext.empty() ||
               EVP_DecryptUpdate(ctx.get(), out.data() + start, &n1, ciphertext.data(), to_int(ciphertext.size())) ==
                   1) &&
              EVP_DecryptFinal_ex(ctx.get(), out.data() + start + static_cast<std::size_t>(n1), &n2) == 1;
    // Unverified plaintext is wiped while it still lies within out's size, and then dropped.
    if (!ok) {
        wipe(out.data() + start, out.size() - start);
        out.resize(start);
        return fail(ErrorKind::Integrity, "authentication tag mismatch");
    }
    // With 100 bytes already in out and 20 of ciphertext, out grows to 136. OCB may give n1 = 16
    // and n2 = 4, so 16 spare bytes are wiped and out ends at 120.
    const std::size_t produced = static_cast<std::size_t>(n1) + static_cast<std::size_t>(n2);
    wipe(out.data() + start + produced, out.size() - start - produced);
    out.resize(start + produced);
    return {};
}

// HKDF can give at most 255 times the digest length, 8160 bytes for SHA-256; asking for more fails
// in the derive call. The parameters point into the caller's spans, which must stay valid until
// then.
Result<SecretBytes> hkdf(HashAlgorithm hash, std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                         std::span<const std::uint8_t> info, std::size_t length) {
    Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    const char* md = hash_name(hash);
    if (!ctx || md == nullptr) return fail(ErrorKind::Crypto, "HKDF not available");
    // Five slots are exactly enough for digest, key, salt, info and the end marker. Without a salt
    // the marker lands in slot 3, otherwise in slot 4, so another parameter needs a larger array.
    OSSL_PARAM params[5];
    std::size_t i = 0;
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md), 0);
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                                    ikm.size());
    // An absent salt means HashLen zero octets (RFC 5869), OpenSSL's default.
    if (!salt.empty())
        params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                        const_cast<std::uint8_t*>(salt.data()), salt.size());
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                    info.size());
    params[i] = OSSL_PARAM_construct_end();
    SecretBytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return fail(ErrorKind::Crypto, "HKDF failed");
    return out;
}

}  // namespace openpgp::internal

namespace openpgp::detail {

// Undoes AES key wrap, with the AES variant chosen by the length of kek alone. The result is 8
// bytes shorter than the input, because the wrapping adds one 8-byte check block.
Result<SecretBytes> aes_key_unwrap(std::span<const std::uint8_t> kek, std::span<const std::uint8_t> wrapped) {
    const char* name = kek.size() == 16   ? "AES-128-WRAP"
                       : kek.size() == 24 ? "AES-192-WRAP"
                       : kek.size() == 32 ? "AES-256-WRAP"
                                          : nullptr;
    if (name == nullptr) return internal::fail(ErrorKind::Unsupported, "bad key-encryption key size");
    // The shortest valid input is a 16-byte key plus the check block, 24 bytes, and the format
    // works in 8-byte units.
    if (wrapped.size() < 24 || wrapped.size() % 8 != 0)
        return internal::fail(ErrorKind::SessionKey, "bad wrapped key size");
    internal::Cipher cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    internal::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return internal::fail(ErrorKind::Crypto, "key wrap not available");
    SecretBytes out(wrapped.size());
    int len = 0;
    int final_len = 0;
    // The null IV selects the standard check value. Unwrapping compares against it, so a wrong kek
    // or altered data shows up as an error here and not as a wrong key.
    if (EVP_DecryptInit_ex2(ctx.get(), cipher.get(), kek.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, wrapped.data(), internal::to_int(wrapped.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) != 1)
        return internal::fail(ErrorKind::SessionKey, "key unwrap failed");
    out.resize(static_cast<std::size_t>(len + final_len));
    return out;
}

}  // namespace openpgp::detail
