// The recipients of an entry: the key IDs of the nearest `.gpg-id` file
// between the entry's directory and the store root.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decrypt_error.hpp"

namespace quillet::pass_decrypt {

// The path's components, compared the way a path's structure is: repeated
// separators, a trailing separator and inner "." components do not count.
std::vector<std::string> path_components(const std::filesystem::path& path);
[[nodiscard]] bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

// `text` without Unicode white space at either end; absent unless valid UTF-8.
[[nodiscard]] std::optional<std::string_view> trim_utf8(std::string_view text);

// The key IDs of a `.gpg-id` file's content, in file order: each line is cut
// at its first "#" (the rest is a comment, as `pass` reads it), then the
// text is split at runs of white space. Absent unless the content is UTF-8
// and holds 1 to 64 IDs.
[[nodiscard]] std::optional<std::vector<std::string>> parse_gpg_id(std::span<const std::uint8_t> content);

// Searches upward from the entry's directory to the store root.
[[nodiscard]] std::expected<std::vector<std::string>, DecryptError> find_key_ids(const std::filesystem::path& entry,
                                                                   const std::filesystem::path& store_root);

}  // namespace quillet::pass_decrypt
