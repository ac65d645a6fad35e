// The connection's resource-ID mask, kept apart because reading it needs
// Xlib's internal header, whose macros must stay out of every other file.
#pragma once

// Xlib's display type, declared here as x11_input.hpp declares it.
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier)

namespace quillet {

namespace x11_detail {
// The connection's resource-ID mask; IDs that agree outside it belong to
// one client (the server refuses IDs outside a client's own range).
unsigned long resource_id_mask(_XDisplay* display) noexcept;
}  // namespace x11_detail

}  // namespace quillet
