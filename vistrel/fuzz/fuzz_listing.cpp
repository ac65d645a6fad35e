// libFuzzer target for the listing page: any bytes through the bounded HTML parse
// and the link matching. Beyond the sanitizers' checks (and libFuzzer's limits on
// time and memory, which catch a parse that is no longer linear), every entry must
// carry an alt text that is UTF-8 and trimmed, and a refusal must be one of the
// bounds' Http errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "listing.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view page(reinterpret_cast<const char*>(data), size);
    const auto entries = vistrel::parse_listing_page(page);
    if (!entries) {
        const vistrel::Error& error = entries.error();
        if (error.kind != vistrel::Error::Kind::Http || !error.detail.starts_with("listing page "))
            __builtin_trap();
        return 0;
    }
    for (const vistrel::WallpaperEntry& entry : *entries) {
        if (!vistrel::is_utf8(entry.alt)) __builtin_trap();
        if (vistrel::trim_unicode_space(entry.alt) != entry.alt) __builtin_trap();
    }
    return 0;
}
