/*
 * Runs one HTTP request through libcurl and returns its status, Content-Type and body, or an error
 * that names the URL. curl_request sets up a handle and a TransferState on its own stack, and
 * libcurl passes that state back to the callbacks while curl_easy_perform blocks. The callbacks
 * fill the response and set a flag when the body passes its limit, and curl_request reads that
 * flag once the transfer has ended. The remaining functions work on text alone: they pick a header
 * value, cut the host out of a URL and word the limit error.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "text.hpp"

namespace vistrel {

namespace {

constexpr const char* user_agent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// Reserving the announced size up front keeps a large image at one copy in memory
// instead of the up to twice its size that geometric growth would touch; an
// announcement is never trusted beyond this or beyond the request's body limit.
constexpr std::uint64_t max_reservation = std::uint64_t{1} << 30;

// Together with SlistDeleter this ties libcurl's C objects to scope, so every early return in
// curl_request frees them.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct TransferState {
    HttpResponse response;
    // The handle that runs the transfer, kept here so that on_body can ask it for the announced
    // length.
    CURL* handle = nullptr;
    bool reserved = false;
    std::uint64_t max_body = 0;
    // Tells a stop at the body limit from other write failures, which libcurl reports with the
    // same code.
    bool over_limit = false;
    TransferProgress* progress = nullptr;
};

void global_init_once() {
    static std::once_flag flag;
    // call_once makes concurrent first requests wait until the global setup is done, and registers
    // the cleanup a single time.
    std::call_once(flag, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        // Global state is released at exit so leak checkers see a clean process.
        std::atexit(curl_global_cleanup);
    });
}

// Runs for each header line, including those of redirects, so a later Content-Type replaces an
// earlier one.
extern "C" std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const std::size_t length = size * count;
    if (auto value = content_type_of_header_line(std::string_view(data, length))) {
        state->response.content_type = std::move(*value);
    }
    return length;
}

// Returning anything other than the chunk's length makes libcurl abort the transfer, so each
// return 0 here ends it.
extern "C" std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const std::size_t length = size * count;
    try {
        // The length is looked up once, at the first chunk, because the headers have been read by
        // then. It stays at or below 0 when the server announced none or an empty body, and then
        // nothing is reserved.
        if (!state->reserved) {
            state->reserved = true;
            curl_off_t announced = -1;
            if (curl_easy_getinfo(state->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                    CURLE_OK &&
                announced > 0) {
                const auto announced_size = static_cast<std::uint64_t>(announced);
                if (announced_size > state->max_body) {
                    state->over_limit = true;
                    return 0;
                }
                state->response.body.reserve(
                    static_cast<std::size_t>(std::min(announced_size, max_reservation)));
            }
        }
        // Counted here, as the bytes arrive: a body without announced length (or
        // one that never ends) is stopped at the limit, not after the transfer.
        if (length > state->max_body - state->response.body.size()) {
            state->over_limit = true;
            return 0;
        }
        state->response.body.append(data, length);
    } catch (const std::bad_alloc&) {
        // Out of memory is the one case where the transfer cannot go on.
        return 0;
    }
    return length;
}

extern "C" int on_progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    auto* state = static_cast<TransferState*>(user);
    // Negative counts become 0 before the cast, which would otherwise turn them into huge unsigned
    // numbers.
    state->progress->update(static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0)),
                            static_cast<std::uint64_t>(std::max<curl_off_t>(total, 0)));
    return 0;
}

}  // namespace

std::optional<std::string> content_type_of_header_line(std::string_view line) {
    if (!is_utf8(line)) return std::nullopt;
    const auto colon = line.find(':');
    // The name "content-type" has 12 letters, so its colon must sit at index 12. This also
    // guarantees that the loop below stays inside the line.
    if (colon != 12) return std::nullopt;
    constexpr std::string_view name = "content-type";
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return std::nullopt;
    }
    return std::string(trim_unicode_space(line.substr(colon + 1)));
}

// Strips the scheme, then everything from the path, query or fragment on, then user info, then the
// port, so "user@host:8080/a" gives "host". The path has to go before the search for "@", since a
// path may contain one too.
std::string host_of(std::string_view base_url) {
    std::string_view rest = base_url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) {
        // An IPv6 literal keeps its brackets, as URL parsers show it.
        return std::string(rest.substr(0, rest.find(']') + 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

std::string body_limit_detail(std::string_view url, std::uint64_t max_body_bytes) {
    return std::string(url) + ": response body exceeds the limit of " + std::to_string(max_body_bytes) +
           " bytes";
}

std::expected<HttpResponse, Error> curl_request(const Site& site, std::string_view url, bool head,
                                                std::uint64_t timeout_seconds, std::uint64_t max_body_bytes,
                                                TransferProgress* progress) {
    global_init_once();
    const std::string url_text(url);
    // Declared before the handle and so destroyed after it, because libcurl keeps a pointer to
    // this buffer.
    char error_buffer[CURL_ERROR_SIZE] = {};

    const auto fail = [&](CURLcode code) {
        std::string detail =
            url_text + ": [" + std::to_string(static_cast<int>(code)) + "] " + curl_easy_strerror(code);
        if (error_buffer[0] != '\0') detail += std::string(" (") + error_buffer + ")";
        return std::unexpected(Error{Error::Kind::Http, std::move(detail)});
    };

    EasyHandle handle(curl_easy_init());
    if (!handle) return fail(CURLE_FAILED_INIT);
    CURL* curl = handle.get();
    TransferState state;
    state.handle = curl;
    state.max_body = max_body_bytes;
    state.progress = progress;

    // The seconds are capped before the multiplication so that the milliseconds fit in a long: 30
    // becomes 30000, and a huge value becomes the largest whole second that fits. A value of 0
    // reaches libcurl as 0, which means no limit on the total time.
    const auto timeout_ms = static_cast<long>(
        std::min<std::uint64_t>(timeout_seconds,
                                static_cast<std::uint64_t>(std::numeric_limits<long>::max() / 1000)) *
        1000);
    const std::string referer = "Referer: " + site.base_url + "/";
    HeaderList headers;
    const auto append_header = [&](const char* line) {
        // libcurl returns the head of the extended list, or null while the old list stays intact
        // and owned by headers. The old pointer must be released before the reset, as it may be
        // the same head and would be freed.
        curl_slist* extended = curl_slist_append(headers.get(), line);
        if (extended == nullptr) return false;
        (void)headers.release();
        headers.reset(extended);
        return true;
    };

    // Each option is set only while the earlier ones succeeded, so code holds the first failure
    // when it is checked below.
    CURLcode code = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_NOBODY, head ? 1L : 0L);
    if (code == CURLE_OK) {
        if (!append_header("Accept: */*") || !append_header("Accept-Language: en-US,en;q=0.9") ||
            !append_header(referer.c_str())) {
            return fail(CURLE_OUT_OF_MEMORY);
        }
        // libcurl does not copy this list, so headers has to live until the transfer is over.
        code = curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    }
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    if (code == CURLE_OK && !head) {
        code = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    }
    // on_progress uses the observer without a null check, so it is installed only when there is
    // one. libcurl reports no progress until NOPROGRESS is set to 0.
    if (code == CURLE_OK && progress != nullptr) {
        code = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
        if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (code != CURLE_OK) return fail(code);

    code = curl_easy_perform(curl);
    // Checked before the result code, because a stop at the limit also shows up there as a plain
    // write error.
    if (state.over_limit)
        return std::unexpected(Error{Error::Kind::Http, body_limit_detail(url_text, max_body_bytes)});
    if (code != CURLE_OK) return fail(code);

    long status = 0;
    code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) return fail(code);
    state.response.status = static_cast<std::uint32_t>(status);
    return std::move(state.response);
}

}  // namespace vistrel
