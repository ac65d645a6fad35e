// Which desktop session this is, and whether its compositor sockets can be
// named safely.
#pragma once

#include "delivery_types.hpp"

namespace quillet {

// The session kind, from environment variables only; never fails.
// XDG_SESSION_TYPE "x11" decides alone (NativeX11 when DISPLAY is set);
// otherwise Hyprland is checked before Sway.
[[nodiscard]] SessionKind detect_session();

// HYPRLAND_INSTANCE_SIGNATURE is set, UTF-8, non-empty, and made only of
// ASCII letters, digits, "-" and "_" (it becomes part of a socket path).
[[nodiscard]] bool hyprland_signature_is_valid();

// SWAYSOCK if set, else I3SOCK, is an absolute path.
[[nodiscard]] bool sway_socket_is_valid();

}  // namespace quillet
