// Pieces shared by the module's translation units; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "openpgp.hpp"

namespace openpgp::internal {

// The owner of an OpenSSL object: a unique_ptr released by the library's own
// free function, as in Owned<EVP_PKEY, EVP_PKEY_free>.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error{kind, std::move(message)});
}

// A bounds-checked cursor over bytes; every read reports running short.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t remaining() const { return data_.size() - pos_; }
    [[nodiscard]] bool empty() const { return remaining() == 0; }
    std::size_t position() const { return pos_; }
    std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

    [[nodiscard]] std::optional<std::uint8_t> u8() {
        if (remaining() < 1) return std::nullopt;
        return data_[pos_++];
    }
    [[nodiscard]] std::optional<std::uint16_t> u16() {
        if (remaining() < 2) return std::nullopt;
        auto v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    [[nodiscard]] std::optional<std::uint32_t> u32() {
        if (remaining() < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_++];
        return v;
    }
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
        if (remaining() < n) return std::nullopt;
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    // An MPI: two-octet bit count, then the big-endian value. Returns the
    // value bytes as stored (leading zero octets are tolerated and kept).
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> mpi() {
        auto bits = u16();
        if (!bits) return std::nullopt;
        return take((std::size_t{*bits} + 7) / 8);
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Drops leading zero octets (MPI values compared or imported as integers).
inline std::span<const std::uint8_t> strip_leading_zeros(std::span<const std::uint8_t> v) {
    std::size_t i = 0;
    while (i < v.size() && v[i] == 0) ++i;
    return v.subspan(i);
}

// ---------------------------------------------------------------------------
// Packet framing

enum class Tag : std::uint8_t {
    Pkesk = 1,
    Signature = 2,
    Skesk = 3,
    OnePassSignature = 4,
    SecretKey = 5,
    PublicKey = 6,
    SecretSubkey = 7,
    CompressedData = 8,
    SymmetricallyEncryptedData = 9,
    Marker = 10,
    LiteralData = 11,
    Trust = 12,
    UserId = 13,
    PublicSubkey = 14,
    UserAttribute = 17,
    Seipd = 18,
    Mdc = 19,
    AeadEncryptedData = 20,
    Padding = 21,
};

struct Packet {
    std::uint8_t tag = 0;
    // The body; for partial body lengths the joined pieces live in `joined`
    // (secret, since data packets may hold plaintext).
    std::span<const std::uint8_t> body;
    SecretBytes joined;

    Packet() = default;
    Packet(Packet&& other) noexcept;
    Packet& operator=(Packet&& other) noexcept;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
};

// Reads one packet at the cursor (old or new format; partial and
// indeterminate lengths). `limit` bounds the joined body of partial packets.
Result<Packet> read_packet(Cursor& cursor, std::size_t limit);

// Parses the public part of a key packet body; `consumed` tells where the
// public material ends (a secret key packet goes on after it).
Result<PublicKey> parse_public_key(std::span<const std::uint8_t> body, std::size_t& consumed);

// ---------------------------------------------------------------------------
// Crypto back end (OpenSSL)

const char* hash_name(HashAlgorithm hash);  // nullptr when unsupported
std::size_t hash_size(HashAlgorithm hash);
Result<Bytes> digest(HashAlgorithm hash, std::span<const std::span<const std::uint8_t>> parts);

// Incremental hashing for signatures.
class Hasher {
public:
    static Result<Hasher> create(HashAlgorithm hash);
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    ~Hasher();
    void update(std::span<const std::uint8_t> data);
    Result<Bytes> finish();

private:
    Hasher() = default;
    void* ctx_ = nullptr;  // EVP_MD_CTX
};

// Verifies a signature over an already computed digest.
Result<void> verify_signature(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> digest);

// Curves: OID mapping, OpenSSL group names, field sizes.
Curve curve_from_oid(std::span<const std::uint8_t> oid);
const char* curve_group_name(Curve curve);
std::size_t curve_bits(Curve curve);

std::size_t block_size(SymmetricAlgorithm algorithm);  // 0 when unsupported

// Whole-buffer OpenPGP CFB decryption (zero IV, no resynchronisation).
Result<SecretBytes> cfb_decrypt(SymmetricAlgorithm algorithm, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> ciphertext);

std::size_t aead_nonce_size(AeadAlgorithm aead);
constexpr std::size_t aead_tag_size = 16;
// One AEAD operation; appends the plaintext to `out` only if the tag matches.
Result<void> aead_decrypt(AeadAlgorithm aead, SymmetricAlgorithm algorithm, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                          std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag,
                          SecretBytes& out);

Result<SecretBytes> hkdf(HashAlgorithm hash, std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                         std::span<const std::uint8_t> info, std::size_t length);

}  // namespace openpgp::internal
