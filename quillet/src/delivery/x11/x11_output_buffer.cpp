// Xlib's output buffer runs from `buffer` to `bufmax`; the bytes from
// `buffer` to `bufptr` are requests not yet sent, and a flush sets `bufptr`
// back to `buffer`. Everything from `bufptr` on is free space that may
// still hold the data of requests already sent.
#include "x11_output_buffer.hpp"

#include <cstddef>

#include "secret_buffer.hpp"

// Last: its macros break the standard headers.
#include <X11/Xlibint.h>

namespace quillet::x11_detail {

namespace {

void wipe_range(char* from, char* to) noexcept {
    if (from == nullptr || to <= from) return;
    wipe_bytes(from, static_cast<std::size_t>(to - from));
}

}  // namespace

void wipe_unsent_output(_XDisplay* display) noexcept {
    if (display != nullptr) wipe_range(display->bufptr, display->bufmax);
}

void wipe_all_output(_XDisplay* display) noexcept {
    if (display != nullptr) wipe_range(display->buffer, display->bufmax);
}

}  // namespace quillet::x11_detail
