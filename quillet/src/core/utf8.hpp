// UTF-8 helpers shared by the store walk, matching and start-up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillet {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Decodes the code point at `pos` of valid UTF-8 text and advances `pos`
// past it.
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept;

// The text as a label can show it: bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string shown_utf8(std::string_view bytes);

// Whether the code point has the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t c) noexcept;

}  // namespace quillet
