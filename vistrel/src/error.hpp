#pragma once

#include <cstdint>
#include <string>

namespace vistrel {

// The fetcher's one error type: a kind and a detail text.
struct Error {
    enum class Kind : std::uint8_t { Http, Parse, Io, NoResolution, AllDownloaded };

    Kind kind;
    std::string detail;

    // The kind's prefix followed by the detail, as the user sees it after "Error: ".
    [[nodiscard]] std::string display() const;

    bool operator==(const Error&) const = default;
};

// The system's description of an errno value followed by " (os error N)".
[[nodiscard]] std::string os_error_text(int errnum);

// An Io error carrying the system's text for errnum.
[[nodiscard]] Error io_error(int errnum);

}  // namespace vistrel
