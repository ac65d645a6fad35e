#include "key_ids.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace quillet::pass_decrypt {

std::vector<std::string> path_components(const std::filesystem::path& path) {
    const std::string& text = path.native();
    std::vector<std::string> parts;
    std::size_t at = 0;
    if (!text.empty() && text.front() == '/') {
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

std::optional<std::u32string> decode_utf8(std::span<const std::uint8_t> bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        std::size_t extra = 0;
        char32_t c = 0;
        char32_t min = 0;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1, c = lead & 0x1Fu, min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, c = lead & 0x0Fu, min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, c = lead & 0x07u, min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (bytes.size() - i <= extra) return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            const std::uint8_t next = bytes[i + k];
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (next & 0x3Fu);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out.push_back(c);
        i += extra + 1;
    }
    return out;
}

bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

std::size_t utf8_length(char32_t c) noexcept {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

}  // namespace

std::optional<std::string_view> trim_utf8(std::string_view text) {
    auto points = decode_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!points) return std::nullopt;
    std::size_t front = 0;
    std::size_t first = 0;
    while (first < points->size() && is_unicode_space((*points)[first]))
        front += utf8_length((*points)[first++]);
    std::size_t back = 0;
    std::size_t last = points->size();
    while (last > first && is_unicode_space((*points)[last - 1])) back += utf8_length((*points)[--last]);
    return text.substr(front, text.size() - front - back);
}

std::optional<std::vector<std::string>> parse_gpg_id(std::span<const std::uint8_t> content) {
    auto points = decode_utf8(content);
    if (!points) return std::nullopt;
    std::vector<std::string> ids;
    std::string word;
    bool in_comment = false;
    auto finish_word = [&] {
        if (!word.empty()) ids.push_back(std::move(word));
        word.clear();
    };
    // Each code point is re-encoded from the source bytes, which are valid.
    std::size_t at = 0;
    for (char32_t c : *points) {
        const std::size_t len = utf8_length(c);
        if (c == U'\n') in_comment = false;
        if (!in_comment && c == U'#') in_comment = true;
        if (in_comment || is_unicode_space(c)) {
            finish_word();
        } else {
            word.append(reinterpret_cast<const char*>(content.data() + at), len);
        }
        at += len;
        if (ids.size() > key_ids_max) return std::nullopt;
    }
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
        if (::lstat(candidate.c_str(), &info) == 0) {
            auto content = read_bounded(candidate, gpg_id_limit);
            if (!content) return unavailable;
            auto ids = parse_gpg_id(*content);
            if (!ids) return unavailable;
            return std::move(*ids);
        }
        if (errno != ENOENT) return unavailable;
        if (*current == root) return unavailable;
        current = parent_of(std::move(*current));
        if (!current || !starts_with_components(join_components(*current), store_root)) return unavailable;
    }
}

}  // namespace quillet::pass_decrypt
