// The ciphertext of one entry file. pass writes the binary form, or ASCII
// armor when the user's gpg.conf says "armor"; both are read here, bounded
// alike: the message itself is 1 byte to `entry_limit` either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quillet::pass_decrypt {

// The largest armored entry file read. Base64 makes 4 characters of every
// 3 bytes, so the armor of a 1 MiB message has a body of 1,398,104
// characters; the rest of 2 MiB leaves 699,048 bytes for line breaks, armor
// headers and the header and tail lines. GnuPG's 64-character lines with
// CR LF take 43,692 of them; lines of 5 characters with CR LF would take
// 559,242.
inline constexpr std::size_t armored_entry_limit = 2 * 1024 * 1024;

// The entry's message in binary form: the file as it is when it is binary
// (1 byte to entry_limit), or what its armor decodes to (a file of up to
// armored_entry_limit whose armor is whole, with a matching checksum if it
// has one, and decodes to 1 byte to entry_limit). Absent for anything else,
// without detail. Not a secret: the plaintext is, the ciphertext is not.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_entry_ciphertext(
    const std::filesystem::path& entry);

}  // namespace quillet::pass_decrypt
