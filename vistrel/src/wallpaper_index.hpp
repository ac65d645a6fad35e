#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "error.hpp"
#include "index_entry.hpp"

namespace vistrel {

inline constexpr std::string_view index_file_name = ".wallpaper-index.json";

// Called after each chunk that a save writes; null in the program. The crash-safety
// test sets it to stretch the write so that its kills land inside saves.
inline void (*index_write_hook)() = nullptr;

class WallpaperIndex {
public:
    std::filesystem::path file_path;
    // Keyed by the decimal text of an id; a key is never compared with its entry's id.
    IndexEntries entries;

    [[nodiscard]] bool contains(std::uint64_t id) const;
    [[nodiscard]] const IndexEntry* find(std::uint64_t id) const;
    void insert(IndexEntry entry);

    // Replaces the file atomically: a new file in the same directory, flushed to
    // disk, renamed over the old one. A file that load could not use is first kept
    // as file_path + ".bak" (with one warning line on err).
    [[nodiscard]] std::expected<void, Error> save(std::ostream& err) const;

    // The JSON text that save writes.
    [[nodiscard]] std::expected<std::string, Error> to_json() const;

private:
    friend WallpaperIndex load(const std::filesystem::path& file_path, std::ostream& err);
    bool keep_unloaded_file_ = false;
};

// Never fails: a missing or unreadable file gives an empty index silently, a
// corrupt or foreign one an empty index and a warning on err.
[[nodiscard]] WallpaperIndex load(const std::filesystem::path& file_path, std::ostream& err);

}  // namespace vistrel
