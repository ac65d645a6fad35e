// Bounds the decryption holds its inputs to.
#pragma once

#include <cstddef>

namespace quillet {

inline constexpr std::size_t gpg_id_limit = 8192;
inline constexpr std::size_t key_ids_max = 64;
inline constexpr std::size_t export_limit = 4 * 1024 * 1024;
inline constexpr std::size_t certificates_max = 64;
inline constexpr std::size_t entry_limit = 1024 * 1024;
inline constexpr std::size_t pkesk_max = 32;
inline constexpr std::size_t plaintext_limit = 65536;

}  // namespace quillet
