#include "text.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace vistrel {

std::string Utf8Fault::describe() const {
    if (error_len) {
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

namespace {

int sequence_width(std::uint8_t first) {
    if (first >= 0xC2 && first <= 0xDF) return 2;
    if (first >= 0xE0 && first <= 0xEF) return 3;
    if (first >= 0xF0 && first <= 0xF4) return 4;
    return 0;
}

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::optional<Utf8Fault> check_utf8(std::string_view bytes) {
    const std::size_t len = bytes.size();
    std::size_t index = 0;
    while (index < len) {
        const std::size_t start = index;
        const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
        const std::uint8_t first = byte_at(index);
        if (first < 0x80) {
            ++index;
            continue;
        }
        const int width = sequence_width(first);
        if (width == 0) return Utf8Fault{start, 1};
        // The second byte's range depends on the first, which rules out overlong
        // forms, surrogates and values above U+10FFFF.
        if (index + 1 >= len) return Utf8Fault{start, std::nullopt};
        const std::uint8_t second = byte_at(index + 1);
        bool second_ok = is_continuation(second);
        if (width == 3) {
            if (first == 0xE0) second_ok = second >= 0xA0 && second <= 0xBF;
            if (first == 0xED) second_ok = second >= 0x80 && second <= 0x9F;
        } else if (width == 4) {
            if (first == 0xF0) second_ok = second >= 0x90 && second <= 0xBF;
            if (first == 0xF4) second_ok = second >= 0x80 && second <= 0x8F;
        }
        if (!second_ok) return Utf8Fault{start, 1};
        for (int k = 2; k < width; ++k) {
            const std::size_t at = index + static_cast<std::size_t>(k);
            if (at >= len) return Utf8Fault{start, std::nullopt};
            if (!is_continuation(byte_at(at))) return Utf8Fault{start, static_cast<std::size_t>(k)};
        }
        index += static_cast<std::size_t>(width);
    }
    return std::nullopt;
}

char32_t decode_utf8(std::string_view text, std::size_t& offset, bool& valid) {
    const std::size_t start = offset;
    const auto first = static_cast<std::uint8_t>(text[start]);
    const int width = first < 0x80 ? 1 : sequence_width(first);
    valid = width > 0 && !check_utf8(text.substr(start, static_cast<std::size_t>(width))).has_value() &&
            start + static_cast<std::size_t>(width) <= text.size();
    if (!valid) {
        offset = start + 1;
        return 0;
    }
    char32_t c = width == 1 ? first : first & (0x7Fu >> width);
    for (int k = 1; k < width; ++k) {
        c = (c << 6) | (static_cast<std::uint8_t>(text[start + static_cast<std::size_t>(k)]) & 0x3Fu);
    }
    offset = start + static_cast<std::size_t>(width);
    return c;
}

namespace {

bool is_white_space(std::string_view text, std::size_t& offset) {
    bool valid = false;
    const char32_t c = decode_utf8(text, offset, valid);
    return valid && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(text, next)) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        if (!is_white_space(text, next) || next != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace vistrel
