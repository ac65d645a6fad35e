#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "html_document.hpp"
#include "http.hpp"

namespace vistrel {

struct WallpaperEntry {
    std::uint64_t id = 0;
    std::string alt;

    bool operator==(const WallpaperEntry&) const = default;
};

// The listing page's URL: the base URL, "/", and the path segment without its
// leading and trailing slashes (used verbatim).
[[nodiscard]] std::string listing_url(const Site& site, std::string_view path);

// Far above any real gallery page (a few MB): a larger body is refused while it
// arrives, as an Http error.
inline constexpr std::uint64_t listing_body_limit = std::uint64_t{32} << 20;

// Fetches the listing page for a path segment as UTF-8 text.
[[nodiscard]] std::expected<std::string, Error> fetch_listing_page(
    const Site& site, std::string_view path, std::uint64_t max_body_bytes = listing_body_limit);

// The page's wallpapers in document order, duplicates kept. Links that do not
// qualify are skipped. The only failures are pages beyond the parser's bounds (far
// from any real gallery page): elements nested deeper than limits.max_depth, or
// tags with more attributes than the parser can check in linear time, each an
// Http error.
[[nodiscard]] std::expected<std::vector<WallpaperEntry>, Error> parse_listing_page(
    std::string_view html, const HtmlLimits& limits = {});

// An optional "+" and decimal digits whose value fits in the target type.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace vistrel
