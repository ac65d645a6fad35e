// Delivery into the active window under Hyprland: the window is captured
// over Hyprland's request socket before the picker opens, and after it has
// closed the same window of the same Hyprland process is verified again
// before the secret is typed or pasted through the virtual keyboard.
//
// The paste chord vocabulary shared by every backend (`PasteShortcut`,
// `shortcut_for_class`) lives in paste_shortcut.hpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "paste_shortcut.hpp"
#include "delivery_types.hpp"
#include "wayland_keyboard.hpp"

namespace quillet {

// The window that was active before the picker opened. Holds no socket.
struct OriginalWindow {
    std::string address;       // "0x" and hexadecimal digits
    std::string window_class;  // empty when the reply has none
    std::string socket_path;
    pid_t pid = 0;  // the Hyprland process, from the socket's peer

    // From HYPRLAND_INSTANCE_SIGNATURE and XDG_RUNTIME_DIR in a Wayland
    // session.
    [[nodiscard]] static std::optional<OriginalWindow> capture();
    // Every keyboard on "English (US)", then the active window, over two
    // connections to the same process.
    [[nodiscard]] static std::optional<OriginalWindow> capture_from(std::string socket_path);

    // Both overwrite `secret` with zeros before they return.
    [[nodiscard]] DeliveryOutcome send_after_close(std::span<std::uint8_t> secret) const;
    [[nodiscard]] DeliveryOutcome paste_after_close(std::span<std::uint8_t> secret, Clipboard& clipboard,
                                      std::optional<PasteShortcut> shortcut) const;
};

namespace hyprland_input {

// Replies of 1 MiB or more are refused.
inline constexpr std::size_t kReplyLimit = 1'048'576;

struct IpcReply {
    std::string bytes;
    pid_t pid;
};

// One request on a new connection, the reply read until Hyprland closes it.
[[nodiscard]] std::optional<IpcReply> ipc(const std::string& socket_path, std::string_view request);

struct ActiveWindow {
    std::string address;
    std::string window_class;
};

// "j/activewindow" from the process `expected_pid`.
[[nodiscard]] std::optional<ActiveWindow> active_window(const std::string& socket_path, pid_t expected_pid);

// The focus getter for the virtual keyboard: the active window's address.
FocusGetter focus_getter(std::string socket_path, pid_t pid);

}  // namespace hyprland_input

}  // namespace quillet
