#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vistrel {

struct HttpResponse {
    std::string body;  // raw bytes; empty for HEAD
    std::optional<std::string> content_type;
    std::uint32_t status = 0;
};

// Observer of a running transfer's byte counts; total is 0 while unknown.
class TransferProgress {
public:
    virtual ~TransferProgress() = default;
    virtual void update(std::uint64_t received, std::uint64_t total) = 0;
};

// The site every request is made for: its base URL (scheme and host, no trailing "/")
// goes into the Referer header.
struct Site {
    std::string base_url;
};

// One blocking request through a fresh libcurl easy handle. The status code is not
// judged here. A HEAD request never returns a body.
//
// A GET whose body would grow beyond max_body_bytes is abandoned while it is being
// received (at once when the announced length is already too large), so a broken
// or hostile server cannot make the body exhaust memory; the request then fails
// with the detail "{url}: response body exceeds the limit of {max_body_bytes} bytes".
[[nodiscard]] std::expected<HttpResponse, Error> curl_request(const Site& site, std::string_view url,
                                                              bool head, std::uint64_t timeout_seconds,
                                                              std::uint64_t max_body_bytes,
                                                              TransferProgress* progress = nullptr);

// The detail of a request abandoned for its body size.
[[nodiscard]] std::string body_limit_detail(std::string_view url, std::uint64_t max_body_bytes);

// The value of a Content-Type header line (with its line ending), or nothing for
// any other line, a line that is not UTF-8, or a status or blank line.
[[nodiscard]] std::optional<std::string> content_type_of_header_line(std::string_view line);

// The host part of a base URL, for the help texts.
[[nodiscard]] std::string host_of(std::string_view base_url);

}  // namespace vistrel
