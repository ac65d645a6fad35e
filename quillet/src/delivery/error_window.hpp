// The error window: how quillet reports what it could not do when it runs
// from a key binding without a terminal.
#pragma once

#include <string_view>

#include "delivery_types.hpp"

namespace Gtk {
class Window;
}  // namespace Gtk

namespace quillet {

// Makes `application_id` the window's Wayland app_id, which compositors'
// window rules match. GTK sets it by itself only when the application got
// onto the session bus, and otherwise uses the program name. Call before the
// window is shown; it applies whenever the window is mapped.
void use_application_id(Gtk::Window& window);

// Shows `message` in a modal dialog titled "quillet" and returns when the
// user has closed it (by any means). Without a usable display it returns at
// once: the message has already gone to standard error.
void show_error_window(std::string_view message);

// Writes "quillet: " + message + "\n" to standard error, then shows the
// message with `show_error_window`.
void report_message(std::string_view message);

// "The delivery attempt is unverified ..." for `Unverified`, else "The
// password was not delivered ...".
[[nodiscard]] std::string_view delivery_failure_text(DeliveryOutcome outcome) noexcept;

// Reports `delivery_failure_text(outcome)` through `report_message`; a
// delivery that went through is not reported.
void show_delivery_failure(DeliveryOutcome outcome);

}  // namespace quillet
