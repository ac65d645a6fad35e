// libFuzzer target for the index file: any bytes through the JSON reader. Text that
// is accepted must survive a round trip: written out again, it reads back as the
// same entries, and writing those again gives text of the same length. Rejected
// text must come with one of the two warnings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "index_json_reader.hpp"
#include "index_json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const vistrel::IndexParse parsed = vistrel::parse_index_text(text);
    if (parsed.warning) {
        if (!parsed.entries.empty()) __builtin_trap();
        const std::string& warning = *parsed.warning;
        if (!warning.starts_with("Warning: corrupt index file (") &&
            !warning.starts_with("Warning: index version "))
            __builtin_trap();
        return 0;
    }
    const auto written = vistrel::index_json_text(parsed.entries);
    // The reader accepts only UTF-8 strings, which the writer always takes.
    if (!written) __builtin_trap();
    const vistrel::IndexParse again = vistrel::parse_index_text(*written);
    if (again.warning || again.entries != parsed.entries) __builtin_trap();
    // The entries come in the hash map's order, which depends on how the map was
    // built, so only the length of a second writing is fixed.
    const auto rewritten = vistrel::index_json_text(again.entries);
    if (!rewritten || rewritten->size() != written->size()) __builtin_trap();
    return 0;
}
