#include "error.hpp"

#include <cstring>

namespace vistrel {

std::string Error::display() const {
    const char* prefix = "";
    switch (kind) {
        case Kind::Http: prefix = "HTTP error: "; break;
        case Kind::Parse: prefix = "parse error: "; break;
        case Kind::Io: prefix = "I/O error: "; break;
        case Kind::NoResolution: prefix = "no resolution available: "; break;
        case Kind::AllDownloaded: prefix = "all images downloaded: "; break;
    }
    return prefix + detail;
}

std::string os_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error io_error(int errnum) { return Error{Error::Kind::Io, os_error_text(errnum)}; }

}  // namespace vistrel
