#pragma once

#include <expected>
#include <string>

#include "error.hpp"
#include "index_entry.hpp"

namespace vistrel {

// The index file's JSON text: version 1 and the entries, pretty-printed with two
// blanks per level, each entry's keys in their fixed order, no final line feed.
[[nodiscard]] std::expected<std::string, Error> index_json_text(const IndexEntries& entries);

}  // namespace vistrel
