#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vistrel {

// One downloaded wallpaper as the index file records it.
struct IndexEntry {
    std::string filename;
    std::uint64_t id = 0;
    std::string alt;
    std::string resolution;
    std::string url;
    std::string downloaded_at;

    bool operator==(const IndexEntry&) const = default;
};

// The "images" object: entries keyed by the decimal text of an id. A key is never
// compared with its entry's own id.
using IndexEntries = std::unordered_map<std::string, IndexEntry>;

}  // namespace vistrel
