// Entry decryption: one `.gpg` file of the password store to its plaintext,
// with the private-key step done by the user's own gpg-agent.
//
// The call blocks until the plaintext is in hand or the kind of failure is
// known (`DecryptError`); nothing is cached between calls. The module's
// bounds are in decrypt_limits.hpp.
#pragma once

#include <expected>
#include <filesystem>

#include "decrypt_error.hpp"
#include "secret_buffer.hpp"

namespace quillet {

// The whole plaintext of `entry`, a file below `store_root`.
[[nodiscard]] std::expected<SecretBuffer, DecryptError> decrypt_plaintext(const std::filesystem::path& entry,
                                                            const std::filesystem::path& store_root);

// The plaintext's first line without its line feed, cut in place: the rest
// of the plaintext is wiped before the buffer is returned. A first line that
// is no password (`first_line_password`) is NotAuthenticated.
[[nodiscard]] std::expected<SecretBuffer, DecryptError> decrypt_selected(const std::filesystem::path& entry,
                                                           const std::filesystem::path& store_root);

}  // namespace quillet
