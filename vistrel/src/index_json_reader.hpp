#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "index_entry.hpp"

namespace vistrel {

// The outcome of reading index text: the entries, or the warning that explains
// why none were taken.
struct IndexParse {
    IndexEntries entries;
    std::optional<std::string> warning;
};

// Reads the index file's JSON: an object with "version" and "images", each image
// an object of six typed fields. Faults name their cause and line and column.
[[nodiscard]] IndexParse parse_index_text(std::string_view text);

}  // namespace vistrel
