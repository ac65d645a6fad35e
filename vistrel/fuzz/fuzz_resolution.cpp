// libFuzzer target for the resolution argument: any bytes as WxH. An accepted text
// holds exactly one "x" with digits (and an optional "+") on either side, and the
// size it gives reads back unchanged from its own text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "download.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto resolution = vistrel::parse_resolution(text);
    if (!resolution) return 0;
    const auto x = text.find('x');
    if (x == std::string_view::npos || text.find('x', x + 1) != std::string_view::npos) __builtin_trap();
    for (const char c : text) {
        if (c != 'x' && c != '+' && (c < '0' || c > '9')) __builtin_trap();
    }
    const std::string canonical = resolution->text();
    if (vistrel::parse_resolution(canonical) != resolution) __builtin_trap();
    return 0;
}
