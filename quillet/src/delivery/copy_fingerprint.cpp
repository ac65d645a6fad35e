/*
 * Reduces copied bytes to a keyed digest and later tells whether other bytes equal them. `of`
 * draws a fresh key and stores it with the digest and the length; `matches` repeats the digest
 * under that key. Each object, copies included, wipes its own key and digest when destroyed.
 */
#include "copy_fingerprint.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>

#include "secret_buffer.hpp"
#include "random_bytes.hpp"

namespace quillet {

namespace {

bool keyed_digest(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> bytes,
                  std::span<std::uint8_t, 32> out) {
    // An empty span may carry a null pointer, so HMAC gets this byte's address with length 0
    // instead.
    static const std::uint8_t nothing = 0;
    unsigned int length = 0;
    // OpenSSL wipes its HMAC state before freeing it, so the secret's last
    // block does not stay behind in released memory.
    const unsigned char* done =
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes.empty() ? &nothing : bytes.data(),
             bytes.size(), out.data(), &length);
    return done != nullptr && length == out.size();
}

}  // namespace

std::optional<CopyFingerprint> CopyFingerprint::of(std::span<const std::uint8_t> bytes) {
    CopyFingerprint fingerprint;
    // On failure the local object's destructor still wipes whatever key bytes were drawn.
    if (!fill_random(fingerprint.key_) || !keyed_digest(fingerprint.key_, bytes, fingerprint.digest_)) {
        return std::nullopt;
    }
    fingerprint.size_ = bytes.size();
    return fingerprint;
}

CopyFingerprint::CopyFingerprint(const CopyFingerprint&) noexcept = default;
CopyFingerprint& CopyFingerprint::operator=(const CopyFingerprint&) noexcept = default;

CopyFingerprint::~CopyFingerprint() {
    wipe_bytes(key_.data(), key_.size());
    wipe_bytes(digest_.data(), digest_.size());
}

bool CopyFingerprint::matches(std::span<const std::uint8_t> bytes) const {
    if (bytes.size() != size_) return false;
    std::array<std::uint8_t, 32> digest{};
    const bool made = keyed_digest(key_, bytes, digest);
    // A failed digest counts as no match; CRYPTO_memcmp takes the same time wherever the digests
    // differ.
    const bool same = made && CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
    wipe_bytes(digest.data(), digest.size());
    return same;
}

}  // namespace quillet
