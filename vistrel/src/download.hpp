#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "error.hpp"
#include "http.hpp"

namespace vistrel {

struct Resolution {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // "WxH"
    [[nodiscard]] std::string text() const;
    bool operator==(const Resolution&) const = default;
};

// Candidate sizes, largest first: the probing order.
inline constexpr std::array<Resolution, 5> known_resolutions{{
    {7680, 4320},
    {5120, 2880},
    {3840, 2160},
    {1920, 1080},
    {1000, 563},
}};

struct ProbedImage {
    std::string resolution;
    std::string url;

    bool operator==(const ProbedImage&) const = default;
};

// "WxH" with a lower-case x; each side an optional "+" and decimal digits within 32 bits.
[[nodiscard]] std::optional<Resolution> parse_resolution(std::string_view text);

// The image URL of a wallpaper in one size.
[[nodiscard]] std::string image_url(const Site& site, std::uint64_t id, const Resolution& size);

// Asks the site with HEAD requests, largest size within the cap first, which size
// exists. Failed requests are reported on err and skipped.
[[nodiscard]] std::expected<ProbedImage, Error> probe_resolution(const Site& site, std::uint64_t id,
                                                                 const std::optional<Resolution>& cap,
                                                                 std::ostream& err);

// The file extension for a Content-Type value, or nothing when the type is not accepted.
[[nodiscard]] std::optional<std::string_view> extension_for_content_type(std::string_view content_type);

// Far above any real wallpaper (an 8K JPEG is tens of MB): a larger body is refused
// while it arrives, as an Http error, before anything is written.
inline constexpr std::uint64_t image_body_limit = std::uint64_t{512} << 20;

// Downloads the image into output_dir and returns the stored file's bare name.
// Shows progress on standard error only when it is a terminal.
[[nodiscard]] std::expected<std::string, Error> download_image(
    const Site& site, std::string_view url, const std::filesystem::path& output_dir, std::string_view alt,
    std::uint64_t id, std::uint64_t max_body_bytes = image_body_limit);

// A file-name stem made of the text's letters and digits, "-" for white space and
// "_" for everything else.
[[nodiscard]] std::string sanitize_filename(std::string_view text);

}  // namespace vistrel
