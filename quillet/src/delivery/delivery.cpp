/*
 * Derives the session kind from the environment, leaving the compositor lookups to
 * session_sockets.hpp.
 */
#include "delivery.hpp"

#include <optional>
#include <string>

#include "environment.hpp"
#include "session_sockets.hpp"

namespace quillet {

SessionKind detect_session() {
    // Without DISPLAY an x11 session is Unsupported at once, even if a compositor's variables are
    // set.
    if (env_text("XDG_SESSION_TYPE") == "x11") {
        return env_is_set("DISPLAY") ? SessionKind::NativeX11 : SessionKind::Unsupported;
    }
    if (hyprland_signature_is_valid()) return SessionKind::Hyprland;
    if (sway_socket_is_valid()) return SessionKind::Sway;
    return SessionKind::Unsupported;
}

bool hyprland_signature_is_valid() { return hyprland_signature().has_value(); }

bool sway_socket_is_valid() {
    const std::optional<std::string> socket = sway_socket();
    // An empty path fails here too.
    return socket && socket->starts_with('/');
}

}  // namespace quillet
