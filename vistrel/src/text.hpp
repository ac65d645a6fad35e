#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel {

// Where and how a byte sequence stops being UTF-8.
struct Utf8Fault {
    std::size_t valid_up_to;
    // Length of the invalid sequence; empty when the input ends inside a sequence.
    std::optional<std::size_t> error_len;

    // "invalid utf-8 sequence of N bytes from index I" or
    // "incomplete utf-8 byte sequence from index I".
    [[nodiscard]] std::string describe() const;
};

// Strict UTF-8 validation (no surrogates, no overlong forms, nothing above U+10FFFF).
[[nodiscard]] std::optional<Utf8Fault> check_utf8(std::string_view bytes);
[[nodiscard]] inline bool is_utf8(std::string_view bytes) { return !check_utf8(bytes).has_value(); }

// Decodes the code point starting at offset and moves offset past it; an invalid
// sequence gives -1 and moves offset by one byte.
[[nodiscard]] char32_t decode_utf8(std::string_view text, std::size_t& offset, bool& valid);

// Removes leading and trailing Unicode White_Space; the input must be valid UTF-8.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

}  // namespace vistrel
