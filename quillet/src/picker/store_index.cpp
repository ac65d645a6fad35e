#include "store_index.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utf8.hpp"
#include "c_handle.hpp"

namespace quillet {

namespace {

using DirHandle = CHandle<DIR, closedir>;

// A directory still to be listed: its path as the walk builds it (the root
// joined with `relative`) and its path below the root ("" for the root,
// else ending in "/").
struct PendingDir {
    std::string full;
    std::string relative;
};

enum class EntryKind : unsigned char { Directory, Regular, Other, Unknown };

EntryKind kind_from_listing(unsigned char d_type) noexcept {
    switch (d_type) {
        case DT_DIR: return EntryKind::Directory;
        case DT_REG: return EntryKind::Regular;
        case DT_UNKNOWN: return EntryKind::Unknown;
        default: return EntryKind::Other;  // symbolic links, sockets, pipes, devices
    }
}

// The extension is the text after the last "."; a name whose only "." is
// its first character has none, so ".gpg" alone is no entry.
bool has_gpg_extension(std::string_view file_name) noexcept {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return file_name.substr(dot + 1) == "gpg";
}

// The ordinary path join: no separator is doubled after a root that already
// ends in "/".
std::string join(std::string_view dir, std::string_view name) {
    std::string joined;
    joined.reserve(dir.size() + 1 + name.size());
    joined.append(dir);
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined.append(name);
    return joined;
}

class Walk {
public:
    Walk(const std::filesystem::path& root, IndexSender& sender) : root_(root.native()), sender_(sender) {
        batch_.reserve(index_batch_size);
    }

    WalkOutcome run() {
        std::vector<PendingDir> stack;
        stack.push_back(PendingDir{root_, std::string()});
        while (!stack.empty()) {
            PendingDir dir = std::move(stack.back());
            stack.pop_back();
            if (list(dir, stack) == WalkOutcome::Stopped) return WalkOutcome::Stopped;
        }
        if (!batch_.empty()) flush();
        return WalkOutcome::Complete;
    }

private:
    // Lists one directory; Stopped when the walk must stop.
    WalkOutcome list(const PendingDir& dir, std::vector<PendingDir>& stack) {
        // opendir("") fails with ENOENT, which is what an empty
        // PASSWORD_STORE_DIR must do.
        const int fd = open(dir.full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return WalkOutcome::Stopped;
        DirHandle handle(fdopendir(fd));
        if (!handle) {
            close(fd);
            return WalkOutcome::Stopped;
        }
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(handle.get());
            if (entry == nullptr) {
                if (errno != 0) return WalkOutcome::Stopped;
                return WalkOutcome::Complete;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;

            EntryKind kind = kind_from_listing(entry->d_type);
            if (kind == EntryKind::Unknown) {
                struct stat info {};
                if (fstatat(dirfd(handle.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return WalkOutcome::Stopped;
                kind = S_ISDIR(info.st_mode)   ? EntryKind::Directory
                       : S_ISREG(info.st_mode) ? EntryKind::Regular
                                               : EntryKind::Other;
            }

            if (kind == EntryKind::Directory) {
                std::string relative = join(dir.relative, name);
                relative.push_back('/');
                stack.push_back(PendingDir{join(dir.full, name), std::move(relative)});
            } else if (kind == EntryKind::Regular) {
                std::expected<std::string, EntryNameError> named = entry_name(dir.relative, name);
                if (named) {
                    add_entry(dir, name, std::move(*named));
                } else if (named.error() == EntryNameError::NotUtf8) {
                    return WalkOutcome::Stopped;
                }
            }
        }
    }

    void add_entry(const PendingDir& dir, std::string_view file_name, std::string name) {
        batch_.push_back(StoreEntry{std::move(name), std::filesystem::path(join(dir.full, file_name))});
        if (batch_.size() == index_batch_size) flush();
    }

    void flush() {
        // A receiver that has gone away just means nobody looks any more;
        // the walk goes on and ends normally.
        static_cast<void>(sender_.send(IndexMessage{IndexMessage::Batch{std::move(batch_)}}));
        batch_ = {};
        batch_.reserve(index_batch_size);
    }

    std::string root_;
    IndexSender& sender_;
    std::vector<StoreEntry> batch_;
};

}  // namespace

std::expected<std::string, EntryNameError> entry_name(std::string_view relative_dir, std::string_view file_name) {
    if (!has_gpg_extension(file_name)) return std::unexpected(EntryNameError::NotAnEntry);
    // The relative path is built below the root, so it can never lie outside
    // it; what remains to check is that it can be shown.
    std::string relative = join(relative_dir, file_name);
    if (!is_valid_utf8(relative)) return std::unexpected(EntryNameError::NotUtf8);
    relative.resize(relative.size() - 4);  // ".gpg", checked by has_gpg_extension
    return relative;
}

std::filesystem::path store_root() {
    if (const char* dir = std::getenv("PASSWORD_STORE_DIR"); dir != nullptr) {
        return std::filesystem::path(std::string(dir));
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(std::string(home == nullptr ? "" : home)) / ".password-store";
}

WalkOutcome index_store(const std::filesystem::path& root, IndexSender& sender) {
    return Walk(root, sender).run();
}

void run_indexing(std::filesystem::path root, IndexSender sender) {
    const bool failed = index_store(root, sender) == WalkOutcome::Stopped;
    static_cast<void>(sender.send(IndexMessage{IndexMessage::Finished{failed}}));
    sender.disconnect();
}

ThreadStart spawn_indexing_thread(std::filesystem::path root, IndexSender sender) {
    try {
        std::thread(run_indexing, std::move(root), std::move(sender)).detach();
        return ThreadStart::Started;
    } catch (const std::system_error&) {
        return ThreadStart::Failed;
    }
}

}  // namespace quillet
