#include "delivery.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "environment.hpp"

namespace quillet {

SessionKind detect_session() {
    if (env_text("XDG_SESSION_TYPE") == "x11") {
        return env_is_set("DISPLAY") ? SessionKind::NativeX11 : SessionKind::Unsupported;
    }
    if (hyprland_signature_is_valid()) return SessionKind::Hyprland;
    if (sway_socket_is_valid()) return SessionKind::Sway;
    return SessionKind::Unsupported;
}

bool hyprland_signature_is_valid() {
    const std::optional<std::string> signature = env_text("HYPRLAND_INSTANCE_SIGNATURE");
    if (!signature || signature->empty()) return false;
    for (char c : *signature) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool sway_socket_is_valid() {
    // SWAYSOCK wins whenever it is set, even when it is unusable: a stale
    // I3SOCK must not stand in for it. Paths need not be UTF-8.
    const char* socket = std::getenv("SWAYSOCK");
    if (socket == nullptr) socket = std::getenv("I3SOCK");
    return socket != nullptr && socket[0] == '/';
}

}  // namespace quillet
