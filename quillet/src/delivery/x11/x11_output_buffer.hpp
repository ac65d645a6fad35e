// Xlib's output buffer of a connection, kept apart because reaching it needs
// Xlib's internal header, whose macros must stay out of every other file.
#pragma once

// Xlib's display type, declared here as x11_input.hpp declares it.
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier)

namespace quillet {

namespace x11_detail {
// Overwrites with zeros the part of the connection's output buffer that
// holds nothing still to be sent: after a flush, all of it. Xlib copies a
// property's data there (a served secret included) and later requests
// overwrite only their own length of it, so the rest would stay in the
// heap, and be freed unwiped when the connection closes.
void wipe_unsent_output(_XDisplay* display) noexcept;
// The whole output buffer, requests not yet sent included: for a
// connection that is lost and will send nothing more.
void wipe_all_output(_XDisplay* display) noexcept;
}  // namespace x11_detail

}  // namespace quillet
