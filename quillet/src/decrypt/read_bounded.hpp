// Reading a whole small file, refusing anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quillet {

// The whole content of a regular file of 1 to `limit` bytes (symbolic links
// followed); absent for anything else, without detail.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_bounded(const std::filesystem::path& path, std::size_t limit);

}  // namespace quillet
