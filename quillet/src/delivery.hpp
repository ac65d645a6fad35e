// What every way of delivering a secret shares: which desktop session this
// is, and (added with the dispatch) the error window that reports failures.
#pragma once

#include <string_view>

#include "shared_types.hpp"

namespace Gtk {
class Window;
}  // namespace Gtk

namespace quillet {

// The session kind, from environment variables only; never fails.
// XDG_SESSION_TYPE "x11" decides alone (NativeX11 when DISPLAY is set);
// otherwise Hyprland is checked before Sway.
SessionKind detect_session();

// HYPRLAND_INSTANCE_SIGNATURE is set, UTF-8, non-empty, and made only of
// ASCII letters, digits, "-" and "_" (it becomes part of a socket path).
bool hyprland_signature_is_valid();

// SWAYSOCK if set, else I3SOCK, is an absolute path.
bool sway_socket_is_valid();

// The reverse-DNS identifier shared by the picker and the error window.
inline constexpr const char* application_id = "io.quillet.Picker";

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

// Reports "The delivery attempt is unverified ..." when `unverified`, else
// "The password was not delivered ...", through `report_message`.
void show_delivery_failure(bool unverified);

}  // namespace quillet
