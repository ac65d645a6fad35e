#include "download.hpp"

#include <unicode/uchar.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include "files.hpp"
#include "listing.hpp"
#include "progress.hpp"
#include "text.hpp"

namespace vistrel {

namespace {

constexpr std::uint64_t probe_timeout_seconds = 10;
constexpr std::uint64_t download_timeout_seconds = 60;

bool is_letter_or_digit(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto category = static_cast<UCharCategory>(u_charType(c));
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace

std::string Resolution::text() const {
    return std::to_string(width) + "x" + std::to_string(height);
}

std::optional<Resolution> parse_resolution(std::string_view text) {
    const auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    const std::string_view width_text = text.substr(0, x);
    const std::string_view height_text = text.substr(x + 1);
    if (height_text.find('x') != std::string_view::npos) return std::nullopt;
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    const auto width = parse_unsigned(width_text, max);
    const auto height = parse_unsigned(height_text, max);
    if (!width || !height) return std::nullopt;
    return Resolution{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

std::string image_url(const Site& site, std::uint64_t id, const Resolution& size) {
    return site.base_url + "/static/wallpapers/" + size.text() + "/" + std::to_string(id) + ".jpg";
}

std::expected<ProbedImage, Error> probe_resolution(const Site& site, std::uint64_t id,
                                                   const std::optional<Resolution>& cap, std::ostream& err) {
    bool any_candidate = false;
    for (const Resolution& size : known_resolutions) {
        if (cap && (size.width > cap->width || size.height > cap->height)) continue;
        any_candidate = true;
        ProbedImage image{size.text(), image_url(site, id, size)};
        // A HEAD request reads no body, so no body is allowed.
        auto response = curl_request(site, image.url, true, probe_timeout_seconds, 0);
        if (!response) {
            err << "Warning: HEAD " << image.url << " failed: " << response.error().display()
                << "; trying next size\n"
                << std::flush;
            continue;
        }
        if (response->status == 200) return image;
    }
    if (!any_candidate) {
        return std::unexpected(
            Error{Error::Kind::NoResolution, "resolution cap (" + std::to_string(cap->width) + ", " +
                                                 std::to_string(cap->height) +
                                                 ") is smaller than the smallest known resolution"});
    }
    return std::unexpected(
        Error{Error::Kind::NoResolution, "no resolution responded for image id " + std::to_string(id)});
}

std::optional<std::string_view> extension_for_content_type(std::string_view content_type) {
    std::string_view media_type = content_type.substr(0, content_type.find(';'));
    // The value came through the UTF-8 check of the header callback.
    media_type = trim_unicode_space(media_type);
    if (media_type == "image/jpeg") return ".jpg";
    if (media_type == "image/png") return ".png";
    if (media_type == "image/webp") return ".webp";
    if (media_type == "image/avif") return ".avif";
    return std::nullopt;
}

std::expected<std::string, Error> download_image(const Site& site, std::string_view url,
                                                 const std::filesystem::path& output_dir,
                                                 std::string_view alt, std::uint64_t id,
                                                 std::uint64_t max_body_bytes) {
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec) return std::unexpected(io_error(ec.value()));

    const std::string stem = sanitize_filename(alt) + "-" + std::to_string(id);

    std::unique_ptr<TerminalProgress> progress = TerminalProgress::for_stderr();
    // The body is held in memory until the transfer ends, so a refused body never
    // reaches the output directory.
    auto response = curl_request(site, url, false, download_timeout_seconds, max_body_bytes, progress.get());
    progress.reset();
    if (!response) return std::unexpected(std::move(response.error()));
    if (response->status != 200) {
        return std::unexpected(Error{
            Error::Kind::Http, std::string(url) + " returned HTTP " + std::to_string(response->status)});
    }
    if (!response->content_type)
        return std::unexpected(Error{Error::Kind::Parse, "missing Content-Type header"});
    const auto extension = extension_for_content_type(*response->content_type);
    if (!extension) {
        return std::unexpected(
            Error{Error::Kind::Parse, "unsupported Content-Type: " + *response->content_type});
    }

    std::string final_name = stem + std::string(*extension);
    // A name of its own per run, so that two runs into one directory never write
    // into the same temporary file.
    auto temporary = create_unique_file(output_dir, stem + ".tmp.", *extension);
    if (!temporary) return std::unexpected(io_error(temporary.error()));

    int failure = write_all(temporary->fd.get(), response->body);
    const int close_failure = temporary->fd.close();
    if (failure == 0) failure = close_failure;
    if (failure != 0) {
        (void)std::remove(temporary->path.c_str());
        return std::unexpected(io_error(failure));
    }
    std::filesystem::rename(temporary->path, output_dir / final_name, ec);
    if (ec) return std::unexpected(io_error(ec.value()));
    return final_name;
}

std::string sanitize_filename(std::string_view text) {
    text = trim_unicode_space(text);
    std::string mapped;
    mapped.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        bool valid = false;
        const auto c = static_cast<UChar32>(decode_utf8(text, offset, valid));
        if (valid && (c == '-' || is_letter_or_digit(c))) {
            mapped.append(text.substr(start, offset - start));
        } else if (valid && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            mapped.push_back('-');
        } else {
            mapped.push_back('_');
        }
    }
    std::string collapsed;
    collapsed.reserve(mapped.size());
    for (const char c : mapped) {
        if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
        collapsed.push_back(c);
    }
    std::string_view result = collapsed;
    while (result.starts_with('-')) result.remove_prefix(1);
    while (result.ends_with('-')) result.remove_suffix(1);
    return result.empty() ? std::string("untitled") : std::string(result);
}

}  // namespace vistrel
