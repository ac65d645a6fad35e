// The store walk's names. The first byte picks the mode:
//   low four bits 1: the rest, split at NUL bytes, is a list of relative
//         file paths ("/" separates directories) created in a temporary
//         store that index_store then walks (far slower than the names,
//         so the other fifteen values take the fast path);
//   else: the rest, split at NUL bytes, is the components of a path below
//         the store root (the last is the file name), given to entry_name
//         when each is a name a directory can list.
// Both are checked against a separate statement of the rules: an entry is a
// file whose name ends in ".gpg" after at least one other byte, its name is
// its relative path without that ".gpg", and a path that is not UTF-8 stops
// the walk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store_index.hpp"

namespace {

[[noreturn]] void fault() {
    __builtin_trap();
}

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t nul = text.find('\0');
        parts.emplace_back(text.substr(0, nul));
        if (nul == std::string_view::npos) return parts;
        text.remove_prefix(nul + 1);
    }
}

// Strict UTF-8, written apart from the program's decoder so the two check
// each other: shortest forms only, no surrogates, nothing above U+10FFFF.
bool utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t c = 0;
        if (b < 0x80) {
            ++i;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            c = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            c = b & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            c = (c << 6) | (t & 0x3F);
        }
        if ((len == 3 && c < 0x800) || (len == 4 && c < 0x10000) || c > 0x10FFFF ||
            (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool is_entry_file(std::string_view file_name) {
    return file_name.size() >= 5 && file_name.ends_with(".gpg");
}

// A name a directory can list: not empty, no "/", not "." or "..".
bool listable(std::string_view component) {
    return !component.empty() && component.find('/') == std::string_view::npos && component != "." &&
           component != "..";
}

void check_name(const std::vector<std::string>& components) {
    // The walk hands entry_name only what readdir lists.
    for (const std::string& component : components)
        if (!listable(component)) return;
    std::string dir;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) dir += components[i] + "/";
    const std::string& file = components.back();
    const auto name = quillet::entry_name(dir, file);
    if (!is_entry_file(file)) {
        if (name || name.error() != quillet::EntryNameError::NotAnEntry) fault();
        return;
    }
    if (!utf8(dir + file)) {
        if (name || name.error() != quillet::EntryNameError::NotUtf8) fault();
        return;
    }
    if (!name || *name + ".gpg" != dir + file || name->empty() || name->ends_with("/")) fault();
}

// A file name the file system takes, "." and ".." aside.
bool usable(std::string_view component) {
    return !component.empty() && component.size() <= 255 && component != "." && component != "..";
}

// The store of the walk mode: one directory for the whole run, on tmpfs
// when /dev/shm is there, emptied again after each walk. A directory made
// and removed per input, on a disk's journal, was most of a walk's time.
// The store of the walk mode: one directory for the whole run, on tmpfs
// when /dev/shm is there, emptied again after each walk and removed at exit.
// A directory made and removed per input, on a disk's journal, was most of
// a walk's time.
char store_path[64];

void remove_store() {
    ::rmdir(store_path);
}

const std::string& store_root() {
    static const std::string root = [] {
        struct stat info {};
        const bool shm = ::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode);
        std::strcpy(store_path,
                    shm ? "/dev/shm/quillet-fuzz-store.XXXXXX" : "/tmp/quillet-fuzz-store.XXXXXX");
        if (::mkdtemp(store_path) == nullptr) std::abort();
        std::atexit(remove_store);
        return std::string(store_path);
    }();
    return root;
}

void check_walk(const std::vector<std::string>& paths) {
    const std::string& root = store_root();
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) std::abort();

    std::set<std::string> expected;  // entry names
    bool expect_failure = false;
    std::set<std::string> files;
    std::set<std::string> dirs;
    for (const std::string& path : paths) {
        std::vector<std::string> components;
        std::string_view rest = path;
        bool ok = true;
        while (ok) {
            const std::size_t slash = rest.find('/');
            const std::string_view component = rest.substr(0, slash);
            ok = usable(component);
            components.emplace_back(component);
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        if (!ok || components.size() > 8) continue;
        std::string relative;
        bool clash = false;
        for (std::size_t i = 0; i + 1 < components.size(); ++i) {
            relative += components[i];
            if (files.contains(relative)) clash = true;
            relative += "/";
        }
        relative += components.back();
        if (clash || dirs.contains(relative) || files.contains(relative)) continue;
        // Create the directories and the file, relative to the store.
        std::string below;
        for (std::size_t i = 0; i + 1 < components.size(); ++i) {
            below += (below.empty() ? "" : "/") + components[i];
            if (dirs.contains(below)) continue;
            if (::mkdirat(root_fd, below.c_str(), 0700) != 0) std::abort();
            dirs.insert(below);
        }
        const int fd = ::openat(root_fd, relative.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        ::close(fd);
        files.insert(relative);
        if (!is_entry_file(components.back())) continue;
        if (!utf8(relative)) {
            expect_failure = true;
            continue;
        }
        expected.insert(relative.substr(0, relative.size() - 4));
    }

    auto [sender, receiver] = quillet::make_index_channel();
    const bool failed = quillet::index_store(root, sender) == quillet::WalkOutcome::Stopped;
    std::set<std::string> found;
    while (auto message = receiver.try_receive()) {
        const auto* batch = std::get_if<quillet::IndexMessage::Batch>(&message->content);
        if (batch == nullptr || batch->entries.empty() || batch->entries.size() > quillet::index_batch_size)
            fault();
        for (const auto& entry : batch->entries) {
            if (!found.insert(entry.name).second) fault();
            if (entry.path.native() != root + "/" + entry.name + ".gpg") fault();
        }
    }
    if (failed != expect_failure) fault();
    if (failed) {
        for (const auto& name : found)
            if (!expected.contains(name)) fault();
    } else if (found != expected) {
        fault();
    }
    // Empty the store for the next walk: the files, then the directories,
    // each after everything below it (a path sorts before the paths below it).
    for (const std::string& file : files)
        if (::unlinkat(root_fd, file.c_str(), 0) != 0) std::abort();
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir)
        if (::unlinkat(root_fd, dir->c_str(), AT_REMOVEDIR) != 0) std::abort();
    ::close(root_fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto parts = split(rest);
    if ((data[0] & 0x0F) != 1) {
        check_name(parts);
    } else {
        if (parts.size() > 64) parts.resize(64);
        check_walk(parts);
    }
    return 0;
}
