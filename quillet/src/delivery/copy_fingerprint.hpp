// What quillet put into a selection, remembered without keeping the secret:
// when a copy's delay ends, the selection is read back and cleared only if it
// still holds that copy, so a later copy of the user's own survives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillet {

// An HMAC-SHA-256 of the copied bytes under a random key of its own. No
// second plaintext copy lives on for the length of the delay; what is kept
// (a key and a digest) shows nothing of the secret and differs from every
// other copy's, so it cannot be compared across copies or runs either.
class CopyFingerprint {
public:
    // Nothing when no random key or digest could be had.
    [[nodiscard]] static std::optional<CopyFingerprint> of(std::span<const std::uint8_t> bytes);

    CopyFingerprint(const CopyFingerprint&) noexcept;
    CopyFingerprint& operator=(const CopyFingerprint&) noexcept;
    ~CopyFingerprint();

    // True when `bytes` are exactly the bytes fingerprinted.
    [[nodiscard]] bool matches(std::span<const std::uint8_t> bytes) const;
    // How many bytes were fingerprinted: a read-back needs no more than
    // one byte beyond this to tell.
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

private:
    CopyFingerprint() noexcept = default;

    std::array<std::uint8_t, 32> key_{};
    std::array<std::uint8_t, 32> digest_{};
    std::size_t size_ = 0;
};

}  // namespace quillet
