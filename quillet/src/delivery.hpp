// What every way of delivering a secret shares: which desktop session this
// is, and (added with the dispatch) the error window that reports failures.
#pragma once

#include "shared_types.hpp"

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

}  // namespace quillet
