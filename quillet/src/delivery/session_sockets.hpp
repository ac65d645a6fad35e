// Where the compositor sockets of this session are, from the environment.
// Session detection and the compositor backends ask the same questions, so
// they get the same answers from here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// XDG_SESSION_TYPE is valid text and exactly "wayland".
[[nodiscard]] bool is_wayland_session();

// HYPRLAND_INSTANCE_SIGNATURE when it is set, UTF-8, non-empty and made only
// of ASCII letters, digits, "-" and "_": it becomes part of a socket path.
[[nodiscard]] std::optional<std::string> hyprland_signature();

// SWAYSOCK if set, else I3SOCK, as it stands (a path need not be UTF-8).
// SWAYSOCK wins whenever it is set, even when it is unusable: a stale I3SOCK
// must not stand in for it.
[[nodiscard]] std::optional<std::string> sway_socket();

enum class RuntimeDirError {
    Unset,
    NotAbsolute,
};

// XDG_RUNTIME_DIR joined with `relative` (which must not start with "/").
[[nodiscard]] std::expected<std::string, RuntimeDirError> runtime_dir_path(std::string_view relative);

}  // namespace quillet
