/*
 * Answers where the session's compositor sockets are by reading environment variables, and checks
 * the values that become part of a longer path. The functions keep no state and do not call one
 * another.
 */
#include "session_sockets.hpp"

#include "environment.hpp"

namespace quillet {

bool is_wayland_session() { return env_text("XDG_SESSION_TYPE") == "wayland"; }

std::optional<std::string> hyprland_signature() {
    std::optional<std::string> signature = env_text("HYPRLAND_INSTANCE_SIGNATURE");
    if (!signature || signature->empty()) return std::nullopt;
    for (const char c : *signature) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return std::nullopt;
    }
    return signature;
}

std::optional<std::string> sway_socket() {
    if (auto socket = env_bytes("SWAYSOCK")) return socket;
    return env_bytes("I3SOCK");
}

std::expected<std::string, RuntimeDirError> runtime_dir_path(std::string_view relative) {
    std::optional<std::string> path = env_bytes("XDG_RUNTIME_DIR");
    if (!path) return std::unexpected(RuntimeDirError::Unset);
    if (!path->starts_with('/')) return std::unexpected(RuntimeDirError::NotAbsolute);
    // With /run/user/1000 and "app/ipc" the result is /run/user/1000/app/ipc, whether or not the
    // variable ends in a slash.
    if (!path->ends_with('/')) *path += '/';
    *path += relative;
    return std::move(*path);
}

}  // namespace quillet
