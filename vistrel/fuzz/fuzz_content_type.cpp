// libFuzzer target for Content-Type header lines: any bytes as one header line.
// A value is taken only from a line whose name is exactly Content-Type in any
// letter case, is UTF-8, trimmed and part of the line; a file extension is given
// only for the four image types, compared exactly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "download.hpp"
#include "http.hpp"
#include "text.hpp"

namespace {

bool names_content_type(std::string_view line) {
    constexpr std::string_view name = "content-type:";
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto value = vistrel::content_type_of_header_line(line);
    if (value) {
        if (!names_content_type(line) || !vistrel::is_utf8(line)) __builtin_trap();
        if (vistrel::trim_unicode_space(*value) != *value) __builtin_trap();
        if (line.substr(13).find(*value) == std::string_view::npos) __builtin_trap();
    } else if (names_content_type(line) && vistrel::is_utf8(line)) {
        __builtin_trap();
    }
    // The extension table on the raw bytes, as a value that passed the header check.
    if (!vistrel::is_utf8(line)) return 0;
    const auto extension = vistrel::extension_for_content_type(line);
    const std::string_view media = vistrel::trim_unicode_space(line.substr(0, line.find(';')));
    const bool image =
        media == "image/jpeg" || media == "image/png" || media == "image/webp" || media == "image/avif";
    if (extension.has_value() != image) __builtin_trap();
    if (extension && *extension != ".jpg" && *extension != ".png" && *extension != ".webp" &&
        *extension != ".avif")
        __builtin_trap();
    return 0;
}
