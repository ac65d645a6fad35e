/*
 * Finds whom an entry is encrypted to by walking from its directory up to the store root and
 * parsing the first `.gpg-id` it meets. That nearest file is final: if it cannot be read or
 * parsed, the search fails instead of using a parent's list. Paths are handled as lists of
 * components taken from their text, without consulting the file system, and the walk drops one
 * component at a time.
 */
#include "key_ids.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "decrypt_limits.hpp"
#include "read_bounded.hpp"
#include "utf8.hpp"

namespace quillet::pass_decrypt {

std::vector<std::string> path_components(const std::filesystem::path& path) {
    const std::string& text = path.native();
    std::vector<std::string> parts;
    std::size_t at = 0;
    if (!text.empty() && text.front() == '/') {
        // The root is a component of its own, so "/a" and "a" never compare equal. "/a//b/./c/"
        // becomes "/", "a", "b", "c".
        parts.emplace_back("/");
        at = 1;
    }
    while (at < text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos) end = text.size();
        std::string_view part(text.data() + at, end - at);
        // A leading "." of a relative path names the start; elsewhere it is a no-op.
        if (!part.empty() && !(part == "." && !(parts.empty() && at == 0))) parts.emplace_back(part);
        at = end + 1;
    }
    return parts;
}

// Comparing whole components keeps "/store-old" from counting as inside "/store", which a plain
// string prefix test would allow.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    auto whole = path_components(path);
    auto head = path_components(prefix);
    if (head.size() > whole.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i)
        if (whole[i] != head[i]) return false;
    return true;
}

namespace {

std::filesystem::path join_components(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The root already ends in a slash: "/", "a", "b" joins to "/a/b", not "//a/b".
        if (i > 0 && !(i == 1 && parts[0] == "/")) text += '/';
        text += parts[i];
    }
    return text;
}

// The parent directory; absent for the file-system root and for an empty path.
std::optional<std::vector<std::string>> parent_of(std::vector<std::string> parts) {
    if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
    parts.pop_back();
    return parts;
}

}  // namespace

// Validity is checked first because the loops decode without handling errors. The result is a view
// into `text`, empty when all of it is white space; " a b " gives "a b".
std::optional<std::string_view> trim_utf8(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::size_t first = 0;
    while (first < text.size()) {
        std::size_t next = first;
        if (!is_unicode_white_space(decode_utf8(text, next))) break;
        first = next;
    }
    // Scanning forward keeps the decoding simple; the end is the last
    // non-space character's end.
    std::size_t end = first;
    for (std::size_t pos = first; pos < text.size();) {
        const char32_t c = decode_utf8(text, pos);
        if (!is_unicode_white_space(c)) end = pos;
    }
    return text.substr(first, end - first);
}

std::optional<std::vector<std::string>> parse_gpg_id(std::span<const std::uint8_t> content) {
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    if (!is_valid_utf8(text)) return std::nullopt;
    std::vector<std::string> ids;
    std::string word;
    bool in_comment = false;
    auto finish_word = [&] {
        if (!word.empty()) ids.push_back(std::move(word));
        word.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const char32_t c = decode_utf8(text, pos);
        // The newline ends the comment before the test below, where it also counts as white space.
        // "AB12 # me\nCD34" gives AB12 and CD34, and "AB12#me" gives AB12.
        if (c == U'\n') in_comment = false;
        if (!in_comment && c == U'#') in_comment = true;
        if (in_comment || is_unicode_white_space(c)) {
            finish_word();
        } else {
            word.append(text.substr(at, pos - at));
        }
        // Stops early, so an oversized list is not gathered to its end.
        if (ids.size() > key_ids_max) return std::nullopt;
    }
    // The last word may have no white space after it. It can be the one ID too many, hence the
    // second check of the count.
    finish_word();
    if (ids.empty() || ids.size() > key_ids_max) return std::nullopt;
    return ids;
}

std::expected<std::vector<std::string>, DecryptError> find_key_ids(const std::filesystem::path& entry,
                                                                   const std::filesystem::path& store_root) {
    const auto unavailable = std::unexpected(DecryptError::KeyIdsUnavailable);
    if (!starts_with_components(entry, store_root)) return unavailable;
    const auto root = path_components(store_root);
    auto current = parent_of(path_components(entry));
    if (!current) return unavailable;
    for (;;) {
        const std::filesystem::path candidate = join_components(*current) / ".gpg-id";
        struct stat info {};
        // lstat looks at a symbolic link itself, so a dangling `.gpg-id` link counts as found and
        // is not passed over for the parent's file.
        if (::lstat(candidate.c_str(), &info) == 0) {
            auto content = read_bounded(candidate, gpg_id_limit);
            if (!content) return unavailable;
            auto ids = parse_gpg_id(*content);
            if (!ids) return unavailable;
            return std::move(*ids);
        }
        // Only a missing file lets the search go on. Any other error, such as denied access, could
        // hide a nearer list, and going on would pick the wrong recipients.
        if (errno != ENOENT) return unavailable;
        // The root's own `.gpg-id` has been tried by now, so the walk ends here and does not leave
        // the store.
        if (*current == root) return unavailable;
        current = parent_of(std::move(*current));
        if (!current || !starts_with_components(join_components(*current), store_root)) return unavailable;
    }
}

}  // namespace quillet::pass_decrypt
