/*
 * Checks, decodes and repairs UTF-8 with plain byte arithmetic, independent of the locale.
 * is_valid_utf8 is the gate: decode_utf8 relies on text that would pass it, and shown_utf8 applies
 * it to the whole text and then to short slices to find what can be kept.
 */
#include "utf8.hpp"

#include <array>

namespace quillet {

namespace {

constexpr unsigned char byte_at(std::string_view text, std::size_t i) noexcept {
    // Plain char may be signed; without the cast 0xC3 could compare as -61 and miss the ranges
    // below.
    return static_cast<unsigned char>(text[i]);
}

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0U) == 0x80U; }

// The 25 code points with the White_Space property (Unicode 15 PropList.txt).
constexpr std::array<char32_t, 25> white_space{
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const unsigned char b0 = byte_at(text, i);
        if (b0 < 0x80U) {
            ++i;
            continue;
        }
        // C0 and C1 could only start overlong forms, and 80..BF are stray continuation bytes; both
        // fall through to the final rejection.
        if (b0 >= 0xC2U && b0 <= 0xDFU) {
            if (i + 1 >= n || !is_continuation(byte_at(text, i + 1))) return false;
            i += 2;
        } else if (b0 >= 0xE0U && b0 <= 0xEFU) {
            if (i + 2 >= n) return false;
            const unsigned char b1 = byte_at(text, i + 1);
            // E0 needs A0..BF (no overlong), ED needs 80..9F (no surrogates).
            const unsigned char lo = b0 == 0xE0U ? 0xA0U : 0x80U;
            const unsigned char hi = b0 == 0xEDU ? 0x9FU : 0xBFU;
            if (b1 < lo || b1 > hi || !is_continuation(byte_at(text, i + 2))) return false;
            i += 3;
        } else if (b0 >= 0xF0U && b0 <= 0xF4U) {
            if (i + 3 >= n) return false;
            const unsigned char b1 = byte_at(text, i + 1);
            // F0 needs 90..BF (no overlong), F4 needs 80..8F (<= U+10FFFF).
            const unsigned char lo = b0 == 0xF0U ? 0x90U : 0x80U;
            const unsigned char hi = b0 == 0xF4U ? 0x8FU : 0xBFU;
            if (b1 < lo || b1 > hi || !is_continuation(byte_at(text, i + 2)) ||
                !is_continuation(byte_at(text, i + 3))) {
                return false;
            }
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// pos must be below text.size() and stand on the first byte of a character.
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept {
    const unsigned char b0 = byte_at(text, pos);
    if (b0 < 0x80U) {
        ++pos;
        return b0;
    }
    unsigned length = b0 >= 0xF0U ? 4U : b0 >= 0xE0U ? 3U : 2U;
    // The shift leaves the lead byte's payload bits: length 3 gives the mask 0x0F, so E2 82 AC
    // goes from 0x2 to 0x82 to 0x20AC.
    char32_t c = b0 & (0x7FU >> length);
    for (unsigned k = 1; k < length && pos + k < text.size(); ++k) {
        c = (c << 6U) | (byte_at(text, pos + k) & 0x3FU);
    }
    pos += length;
    return c;
}

bool is_unicode_white_space(char32_t c) noexcept {
    // 0x3000 is the largest entry in the table, so higher code points skip the search.
    if (c > 0x3000) return false;
    for (char32_t w : white_space) {
        if (w == c) return true;
    }
    return false;
}

std::string shown_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string shown;
    for (std::size_t i = 0; i < bytes.size();) {
        // The slice grows until it is valid, which makes it exactly one character. If none of up
        // to 4 bytes fits, only one byte is replaced: "a" followed by E2 82 gives "a" and two
        // U+FFFD.
        std::size_t length = 1;
        while (length <= 4 && i + length <= bytes.size() && !is_valid_utf8(bytes.substr(i, length))) ++length;
        if (length <= 4 && i + length <= bytes.size()) {
            shown.append(bytes.substr(i, length));
            i += length;
        } else {
            shown += "\uFFFD";
            ++i;
        }
    }
    return shown;
}

}  // namespace quillet
