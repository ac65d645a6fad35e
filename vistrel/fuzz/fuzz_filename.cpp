// libFuzzer target for sanitize_filename: any bytes as an alt text. The result is
// a usable file-name stem: not empty, UTF-8, no "/", NUL or white space, no run of
// "-" and none at either end, never longer than the text (or "untitled"), and
// sanitizing it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string name = vistrel::sanitize_filename(text);
    if (name.empty() || !vistrel::is_utf8(name)) __builtin_trap();
    if (name.find_first_of(std::string_view("/\0 \t\n\r", 6)) != std::string::npos) __builtin_trap();
    if (name.find("--") != std::string::npos || name.front() == '-' || name.back() == '-') __builtin_trap();
    if (vistrel::trim_unicode_space(name) != name) __builtin_trap();
    if (name.size() > text.size() && name != "untitled") __builtin_trap();
    if (vistrel::sanitize_filename(name) != name) __builtin_trap();
    return 0;
}
