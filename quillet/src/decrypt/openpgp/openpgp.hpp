// A small, decrypt-only OpenPGP library (RFC 9580, plus the RFC 4880 and
// LibrePGP forms that GnuPG writes) on OpenSSL 3, zlib and libbz2.
//
// It parses certificates and encrypted messages and does all symmetric
// work itself, but never holds a secret key: the one private-key operation
// of a message is done by a `PrivateKeyDecryptor` (in quillet, gpg-agent),
// and `decrypt_pkesk` turns its raw result into a session key.
//
// Standard policy (`Policy::standard`), evaluated at `Policy::time`:
//   * A certificate is valid when its primary key is a v4 or v6 key of an
//     accepted signing algorithm and carries at least one cryptographically
//     correct self-signature (a User ID certification or a direct-key
//     signature) made by an accepted hash at or before `time` and not expired
//     at `time`. Revocations and key expiry of the primary key are not
//     applied: decrypting one's own old entries must keep working with a key
//     that was since retired.
//   * A subkey is listed for encryption when its newest correct binding
//     signature (made at or before `time`, by an accepted hash, not itself
//     expired) carries key flag 0x04 or 0x08, and the subkey uses an accepted
//     encryption algorithm. Subkey expiry and revocation are not filtered.
//   * Hashes: SHA-2 (224/256/384/512) and SHA3-256/512 are accepted. MD5 and
//     RIPEMD-160 are refused. SHA-1 is accepted only in self-signatures and
//     binding signatures created before 2023-02-01: RFC 9580 forbids
//     validating recent SHA-1 signatures, but a key's own binding signatures
//     need only second-preimage resistance, which SHA-1 still gives, and
//     GnuPG 1.x made such SHA-1 self-signatures on keys people still use.
//     Newer SHA-1 self-signatures are refused.
//   * Key sizes: RSA keys below 2048 bits are refused (RFC 9580 section 12.4:
//     implementations SHOULD NOT use them to encrypt, sign or verify).
//   * Signing algorithms: RSA, ECDSA on NIST P-256/384/521 and
//     brainpoolP256r1/384r1/512r1, EdDSA (legacy Ed25519), Ed25519, Ed448.
//     Encryption algorithms: RSA, ECDH on the same ECDSA curves and on legacy
//     Curve25519 (KDF hash SHA-256/384/512, key wrap AES-128/192/256), X25519,
//     X448. DSA and ElGamal are not supported.
//   * Symmetric ciphers: AES-128/192/256, Camellia-128/192/256; for old
//     messages also TripleDES, and CAST5, Blowfish and IDEA through OpenSSL's
//     legacy provider where it is installed and has them (Debian's has no
//     IDEA); SEIPD v1 still authenticates them with its MDC. Twofish is not supported. AEAD modes OCB, GCM and
//     EAX (AES only).
//
// Messages: PKESK v3 and v6, SKESK (any version: reported, never used),
// SEIPD v1 (CFB + MDC) and v2 (AEAD), the AEAD Encrypted Data packet (tag 20),
// Compressed Data (ZIP, ZLIB, BZip2), Literal Data, in binary form or in
// ASCII armor (`dearmor_message`). The unprotected
// Symmetrically Encrypted Data packet (tag 9) is refused. Marker and Padding
// packets are skipped. Because entries are small, a `Decryptor` decrypts and
// authenticates the whole message before it releases any plaintext.
//
// Secrets (session keys, key-encryption keys, plaintext at every stage) live
// only in `SecretBytes`, whose memory is wiped with OPENSSL_cleanse before it
// is released.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace openpgp {

// ---------------------------------------------------------------------------
// Basic types

using Bytes = std::vector<std::uint8_t>;

// Wipes every block it hands back, whatever the size the container used.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept;
    template <class U>
    bool operator==(const WipingAllocator<U>& /*other*/) const noexcept {
        return true;
    }
};

void wipe(void* data, std::size_t size) noexcept;

template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
}

// Bytes that are secret: their memory (spare capacity included) is wiped
// whenever it goes back to the allocator, reallocation included.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

enum class ErrorKind : std::uint8_t {
    Malformed,       // bytes that do not follow the format
    Unsupported,     // a version, algorithm or packet this library does not handle
    Policy,          // refused by the policy (weak hash, small key, bad or missing signature)
    Integrity,       // an authentication tag or MDC did not match
    Crypto,          // the cryptographic back end failed
    Limit,           // a size bound was exceeded
    SessionKey,      // no session key was accepted, or the private-key step gave nonsense
    Callback,        // a helper callback failed; `message` carries its text
    Recipients,      // more session key packets than DecryptorLimits::max_pkesks
};

struct Error {
    ErrorKind kind = ErrorKind::Malformed;
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

enum class PublicKeyAlgorithm : std::uint8_t {
    RsaEncryptSign = 1,
    RsaEncryptOnly = 2,
    RsaSignOnly = 3,
    Elgamal = 16,
    Dsa = 17,
    Ecdh = 18,
    Ecdsa = 19,
    EddsaLegacy = 22,
    X25519 = 25,
    X448 = 26,
    Ed25519 = 27,
    Ed448 = 28,
};

enum class SymmetricAlgorithm : std::uint8_t {
    Plaintext = 0,
    Idea = 1,
    TripleDes = 2,
    Cast5 = 3,
    Blowfish = 4,
    Aes128 = 7,
    Aes192 = 8,
    Aes256 = 9,
    Twofish = 10,
    Camellia128 = 11,
    Camellia192 = 12,
    Camellia256 = 13,
};

enum class AeadAlgorithm : std::uint8_t { Eax = 1, Ocb = 2, Gcm = 3 };

enum class HashAlgorithm : std::uint8_t {
    Md5 = 1,
    Sha1 = 2,
    Ripemd160 = 3,
    Sha256 = 8,
    Sha384 = 9,
    Sha512 = 10,
    Sha224 = 11,
    Sha3_256 = 12,
    Sha3_512 = 14,
};

enum class CompressionAlgorithm : std::uint8_t { Uncompressed = 0, Zip = 1, Zlib = 2, Bzip2 = 3 };

// The elliptic curves named by an OID in ECDH, ECDSA and legacy EdDSA keys.
enum class Curve : std::uint8_t {
    Unknown,
    NistP256,
    NistP384,
    NistP521,
    BrainpoolP256r1,
    BrainpoolP384r1,
    BrainpoolP512r1,
    Ed25519Legacy,     // 1.3.6.1.4.1.11591.15.1
    Curve25519Legacy,  // 1.3.6.1.4.1.3029.1.5.1
};

// Key size in bytes of a symmetric algorithm; 0 when unknown.
std::size_t key_size(SymmetricAlgorithm algorithm) noexcept;

// ---------------------------------------------------------------------------
// Identifiers

struct KeyId {
    std::array<std::uint8_t, 8> bytes{};
    friend bool operator==(const KeyId&, const KeyId&) = default;
    std::string hex() const;  // upper-case, 16 digits
};

// v4: 20 bytes (SHA-1); v6: 32 bytes (SHA-256).
struct Fingerprint {
    std::uint8_t version = 0;
    Bytes bytes;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
    std::string hex() const;  // upper-case
    // v4: the low 64 bits; v6: the high 64 bits.
    KeyId key_id() const;
};

// ---------------------------------------------------------------------------
// Keys and certificates

struct EcdhKdf {
    HashAlgorithm hash{};
    SymmetricAlgorithm wrap_algorithm{};
};

struct PublicKey {
    std::uint8_t version = 0;  // 4 or 6; other versions keep only their body
    std::uint32_t creation_time = 0;
    PublicKeyAlgorithm algorithm{};
    // RSA: big-endian, without leading zeros.
    Bytes rsa_n;
    Bytes rsa_e;
    // ECDH, ECDSA, legacy EdDSA: the OID bytes (without their length octet)
    // and the point exactly as the packet's MPI holds it (0x40||X for the
    // legacy 25519 curves, 0x04||X||Y for NIST and brainpool curves).
    Bytes curve_oid;
    Curve curve = Curve::Unknown;
    Bytes ecc_point;
    std::optional<EcdhKdf> ecdh_kdf;
    // X25519, X448, Ed25519, Ed448: the raw public key.
    Bytes native_key;
    // The packet body up to the end of the public material (the hash input
    // for fingerprints and signatures).
    Bytes body;
    Fingerprint fingerprint;
    KeyId key_id;

    // Modulus bits for RSA, the curve's field size for ECC; 0 if unknown.
    std::size_t bits() const;
};

struct Signature {
    std::uint8_t version = 0;  // 4 or 6 are verified; others are kept but never valid
    std::uint8_t type = 0;
    PublicKeyAlgorithm algorithm{};
    HashAlgorithm hash{};
    Bytes hashed_area;  // the hashed subpackets as they stand
    std::array<std::uint8_t, 2> digest_prefix{};
    Bytes salt;                 // v6 only
    std::vector<Bytes> mpis;    // RSA, ECDSA, legacy EdDSA
    Bytes native_signature;     // Ed25519, Ed448
    // From the hashed area.
    std::optional<std::uint32_t> creation_time;
    std::optional<std::uint32_t> expiration_seconds;  // signature validity, relative to creation
    std::optional<std::uint8_t> key_flags;            // first octet of the key flags
    bool unknown_critical = false;
    // From either area.
    std::optional<KeyId> issuer;
    std::optional<Fingerprint> issuer_fingerprint;
};

struct UserId {
    Bytes value;
    bool attribute = false;  // a User Attribute packet
    std::vector<Signature> signatures;
};

struct Subkey {
    PublicKey key;
    bool secret = false;  // came from a Secret-Subkey packet
    std::vector<Signature> signatures;
};

struct Certificate {
    PublicKey primary;
    bool primary_secret = false;
    std::vector<Signature> direct_signatures;  // direct-key signatures and revocations
    std::vector<UserId> user_ids;
    std::vector<Subkey> subkeys;

    [[nodiscard]] bool has_secret_key_material() const;
    const Fingerprint& fingerprint() const { return primary.fingerprint; }
};

// Parses a sequence of certificates (transferable public or secret keys) in
// binary form.
Result<std::vector<Certificate>> parse_certificates(std::span<const std::uint8_t> bytes);

struct Policy {
    std::chrono::sys_seconds time;
    // The standard policy described at the top of this file, at `time`.
    static Policy standard(std::chrono::sys_seconds time);
    static Policy standard_now();
};

struct ValidCertificate {
    // Subkeys of the certificate (pointers into it) that are valid, use a
    // supported encryption algorithm and are flagged 0x04 or 0x08 by their
    // binding signature, in the certificate's order.
    std::vector<const Subkey*> encryption_subkeys;
};

Result<ValidCertificate> validate_certificate(const Certificate& certificate, const Policy& policy);

// ---------------------------------------------------------------------------
// Session key packets

// Whom a PKESK names: nobody (anonymous), a Key ID (v3) or a fingerprint (v6).
struct Recipient {
    std::variant<std::monostate, KeyId, Fingerprint> handle;

    [[nodiscard]] bool anonymous() const { return std::holds_alternative<std::monostate>(handle); }
    // True when this recipient designates the key with `fingerprint`: a Key
    // ID matches the key whose fingerprint yields that Key ID.
    [[nodiscard]] bool aliases(const Fingerprint& fingerprint) const;
};

struct Pkesk {
    std::uint8_t version = 0;  // 3 or 6
    PublicKeyAlgorithm algorithm{};
    Recipient recipient;
    // RSA: the MPI m^e mod n, big-endian without leading zeros.
    Bytes rsa_c;
    // ECDH: the ephemeral point exactly as its MPI holds it;
    // X25519/X448: the raw ephemeral public key.
    Bytes ephemeral;
    // ECDH, X25519, X448: the wrapped session key.
    Bytes wrapped_key;
    // X25519/X448 in a v3 PKESK: the cleartext symmetric algorithm.
    std::optional<SymmetricAlgorithm> cleartext_symmetric;
};

struct Skesk {
    std::uint8_t version = 0;
};

Result<Pkesk> parse_pkesk(std::span<const std::uint8_t> body);

struct SessionKey {
    SymmetricAlgorithm algorithm{};
    SecretBytes key;
};

// The private-key step of one PKESK, done where the secret key lives.
class PrivateKeyDecryptor {
public:
    virtual ~PrivateKeyDecryptor() = default;
    // The (sub)key whose secret part this object uses.
    virtual const PublicKey& key() const = 0;
    // RSA: the decrypted integer m (the PKCS#1 v1.5 block, big-endian, with
    // its leading zero octet(s) possibly missing, padding not stripped).
    // ECDH: the shared point (Curve25519: 0x40||X; NIST and brainpool:
    // 0x04||X||Y). X25519/X448: the raw shared secret.
    virtual Result<SecretBytes> raw_decrypt(const Pkesk& pkesk) = 0;
};

// Does everything after the private-key step: PKCS#1 unpadding, the RFC 6637
// KDF and AES key unwrap, the X25519/X448 HKDF and unwrap, the checksum.
// `symmetric` supplies the algorithm where the PKESK does not carry it (v6).
Result<SessionKey> decrypt_pkesk(const Pkesk& pkesk, PrivateKeyDecryptor& decryptor,
                                 std::optional<SymmetricAlgorithm> symmetric);

// The building blocks of decrypt_pkesk, exposed for tests.
namespace detail {
// EME-PKCS1-v1_5 decoding of `block` for a modulus of `modulus_size` bytes.
Result<SecretBytes> pkcs1_unpad(std::span<const std::uint8_t> block, std::size_t modulus_size);
// RFC 6637 section 7 KDF: Hash(00 00 00 01 || shared_x || param), truncated.
Result<SecretBytes> ecdh_kdf(HashAlgorithm hash, std::span<const std::uint8_t> shared_x,
                             std::span<const std::uint8_t> param, std::size_t length);
// The RFC 6637 KDF parameter block of an ECDH key.
Bytes ecdh_kdf_param(const PublicKey& key);
// RFC 3394 AES key unwrap with the default IV.
Result<SecretBytes> aes_key_unwrap(std::span<const std::uint8_t> kek, std::span<const std::uint8_t> wrapped);
// Checks and strips the algorithm octet (v3), checksum and PKCS#5 padding of
// an unwrapped or unpadded session key.
Result<SessionKey> decode_session_key(std::span<const std::uint8_t> m, std::uint8_t pkesk_version,
                                      std::optional<SymmetricAlgorithm> symmetric, bool padded);
}  // namespace detail

// ---------------------------------------------------------------------------
// ASCII armor (RFC 9580 section 6)

// Whether `data` is to be read as ASCII armor rather than as binary packets:
// the first octet of a binary packet always has its top bit set, and armor
// is text.
[[nodiscard]] bool looks_armored(std::span<const std::uint8_t> data) noexcept;

// The binary message inside the ASCII armor of one "PGP MESSAGE": blank lines,
// the header line "-----BEGIN PGP MESSAGE-----", armor headers ("Key: value"
// lines, ignored) up to a blank line, the base64 body (white space anywhere
// in it ignored, "=" padding only at its end), an optional "=" line with the
// CRC-24 checksum, the tail line "-----END PGP MESSAGE-----", and nothing but
// white space after it. Lines end in LF or CR LF; blanks at either end of a
// line are ignored. Errors: Malformed for anything else (another block type,
// text outside the armor, a character that is not base64, a missing tail
// line, an empty body), Limit when the body decodes to more than `max_size`
// octets (checked before decoding), Integrity when a checksum is present and
// does not match.
//
// RFC 9580 asks readers to ignore a wrong checksum; this reader refuses it:
// a password-store entry whose armor disagrees with its own checksum has
// been damaged, and the refusal comes before gpg-agent is asked for a
// passphrase to open it.
Result<Bytes> dearmor_message(std::span<const std::uint8_t> text, std::size_t max_size);

namespace detail {
// CRC-24 of RFC 9580 section 6.1 (generator 0x864CFB, initial 0xB704CE).
std::uint32_t crc24(std::span<const std::uint8_t> data) noexcept;
}  // namespace detail

// ---------------------------------------------------------------------------
// Streaming decryption

enum class LayerKind : std::uint8_t { Encryption, Compression, Signature };

struct Layer {
    LayerKind kind{};
    // Encryption
    SymmetricAlgorithm symmetric{};
    std::optional<AeadAlgorithm> aead;
    // Compression
    CompressionAlgorithm compression{};
};

using SessionKeyTrial = std::function<bool(SymmetricAlgorithm, std::span<const std::uint8_t>)>;

class DecryptionHelper {
public:
    virtual ~DecryptionHelper() = default;
    // Called once, with the message's session key packets. `symmetric` is the
    // algorithm when the encrypted packet names it (SEIPD v2, AEAD packet).
    // The helper finds a session key and hands it to `try_session_key`, which
    // answers whether it opens the message; it returns the certificate whose
    // key it used, or an error.
    virtual Result<Certificate> decrypt(std::span<const Pkesk> pkesks, std::span<const Skesk> skesks,
                                        std::optional<SymmetricAlgorithm> symmetric,
                                        const SessionKeyTrial& try_session_key) = 0;
    // Called once the message is decrypted and authenticated, with its layers
    // outermost first; an error refuses the message.
    virtual Result<void> check_structure(std::span<const Layer> layers) = 0;
};

struct DecryptorLimits {
    // Bound on any decompressed or decrypted stage, against compression bombs.
    std::size_t max_plaintext = 16u << 20;
    // A message with more PKESKs is refused with ErrorKind::Recipients before
    // the helper is asked.
    std::size_t max_pkesks = 1024;
};

class Decryptor {
public:
    // Parses the message, asks `helper` for the session key, decrypts and
    // authenticates everything, then asks `helper` to check the structure.
    // Errors before `helper` is called carry no callback involvement.
    static Result<Decryptor> create(std::span<const std::uint8_t> message, const Policy& policy,
                                    DecryptionHelper& helper, const DecryptorLimits& limits = {});

    Decryptor(Decryptor&&) noexcept;
    Decryptor& operator=(Decryptor&&) noexcept;
    ~Decryptor();

    // Copies the next plaintext bytes into `out`; 0 at the end.
    Result<std::size_t> read(std::span<std::uint8_t> out);
    // True once every plaintext byte has been read (the message was
    // authenticated and its structure accepted when it was created).
    [[nodiscard]] bool message_processed() const;
    // The certificate the helper reported.
    const Certificate& certificate() const;

private:
    struct State;
    explicit Decryptor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace openpgp
