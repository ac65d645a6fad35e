// Entry decryption: one `.gpg` file of the password store to its plaintext,
// with the private-key step done by the user's own gpg-agent.
//
// The call blocks until the plaintext is in hand or the kind of failure is
// known; nothing is cached between calls. Every failure is one of six kinds,
// whose values are fixed because the picker indexes its status texts by them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "secret_buffer.hpp"

namespace quillet {

enum class DecryptError : std::uint8_t {
    KeyIdsUnavailable = 0,
    CertificatesUnavailable = 1,
    AgentUnavailable = 2,
    RecipientUnavailable = 3,
    NotUnlocked = 4,
    NotAuthenticated = 5,
};

// The picker's status-line text for each kind.
std::string_view decrypt_error_text(DecryptError error) noexcept;

// The whole plaintext of `entry`, a file below `store_root`.
[[nodiscard]] std::expected<SecretBuffer, DecryptError> decrypt_plaintext(const std::filesystem::path& entry,
                                                            const std::filesystem::path& store_root);

// The plaintext's first line without its line feed, cut in place: the rest
// of the plaintext is wiped before the buffer is returned.
[[nodiscard]] std::expected<SecretBuffer, DecryptError> decrypt_selected(const std::filesystem::path& entry,
                                                           const std::filesystem::path& store_root);

// The whole content of a regular file of 1 to `limit` bytes (symbolic links
// followed); absent for anything else, without detail.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_bounded(const std::filesystem::path& path, std::size_t limit);

// Bounds this module holds its inputs to.
inline constexpr std::size_t gpg_id_limit = 8192;
inline constexpr std::size_t key_ids_max = 64;
inline constexpr std::size_t export_limit = 4 * 1024 * 1024;
inline constexpr std::size_t certificates_max = 64;
inline constexpr std::size_t entry_limit = 1024 * 1024;
inline constexpr std::size_t pkesk_max = 32;
inline constexpr std::size_t plaintext_limit = 65536;

}  // namespace quillet
