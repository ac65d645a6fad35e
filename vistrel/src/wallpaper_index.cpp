#include "wallpaper_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "files.hpp"
#include "index_json_reader.hpp"
#include "index_json_writer.hpp"
#include "text.hpp"

namespace vistrel {

namespace {

std::string key_of(std::uint64_t id) {
    return std::to_string(id);
}

// The whole file as bytes, or the errno of the failure.
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
    // Non-blocking so that a FIFO in the index's place cannot hang the run.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
    if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

void sync_directory(const std::filesystem::path& dir) {
    // Makes the rename itself durable; file systems that cannot do this are no reason to fail.
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) (void)::fsync(fd.get());
}

}  // namespace

bool WallpaperIndex::contains(std::uint64_t id) const {
    return entries.contains(key_of(id));
}

const IndexEntry* WallpaperIndex::find(std::uint64_t id) const {
    const auto found = entries.find(key_of(id));
    return found == entries.end() ? nullptr : &found->second;
}

void WallpaperIndex::insert(IndexEntry entry) {
    std::string key = key_of(entry.id);
    entries.insert_or_assign(std::move(key), std::move(entry));
}

std::expected<std::string, Error> WallpaperIndex::to_json() const {
    return index_json_text(entries);
}

std::expected<void, Error> WallpaperIndex::save(std::ostream& err) const {
    auto text = to_json();
    if (!text) return std::unexpected(std::move(text.error()));

    const std::filesystem::path dir = file_path.parent_path();
    const std::string name = file_path.filename().string();
    auto temporary = create_unique_file(dir.empty() ? std::filesystem::path(".") : dir, name + ".tmp-", "");
    if (!temporary) return std::unexpected(io_error(temporary.error()));
    const auto discard = [&](int errnum) {
        (void)temporary->fd.close();
        (void)std::remove(temporary->path.c_str());
        return std::unexpected(io_error(errnum));
    };

    struct stat existing {};
    const bool exists = ::lstat(file_path.c_str(), &existing) == 0;
    const bool regular = exists && S_ISREG(existing.st_mode);
    // A user who narrowed the index's permissions keeps them.
    if (regular && ::fchmod(temporary->fd.get(), existing.st_mode & 07777) != 0) return discard(errno);
    constexpr std::size_t chunk = std::size_t{1} << 16;
    for (std::size_t offset = 0; offset < text->size(); offset += chunk) {
        const std::string_view piece = std::string_view(*text).substr(offset, chunk);
        if (const int failure = write_all(temporary->fd.get(), piece); failure != 0) return discard(failure);
        if (index_write_hook != nullptr) index_write_hook();
    }
    if (::fsync(temporary->fd.get()) != 0) return discard(errno);
    if (const int failure = temporary->fd.close(); failure != 0) return discard(failure);

    if (keep_unloaded_file_ && regular) {
        std::filesystem::path backup = file_path;
        backup += ".bak";
        if (::rename(file_path.c_str(), backup.c_str()) != 0) return discard(errno);
        err << "Warning: the index file that could not be read was kept as " << backup.string() << "\n"
            << std::flush;
    }
    if (::rename(temporary->path.c_str(), file_path.c_str()) != 0) return discard(errno);
    sync_directory(dir);
    return {};
}

WallpaperIndex load(const std::filesystem::path& file_path, std::ostream& err) {
    WallpaperIndex index;
    index.file_path = file_path;
    auto content = read_file(file_path);
    if (!content) {
        index.keep_unloaded_file_ = content.error() != ENOENT && content.error() != ENOTDIR;
        return index;
    }
    if (!is_utf8(*content)) {
        index.keep_unloaded_file_ = true;
        return index;
    }
    IndexParse parsed = parse_index_text(*content);
    if (parsed.warning) {
        err << *parsed.warning << "\n" << std::flush;
        index.keep_unloaded_file_ = true;
        return index;
    }
    index.entries = std::move(parsed.entries);
    return index;
}

}  // namespace vistrel
