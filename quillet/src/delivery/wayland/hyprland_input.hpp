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
#include <vector>

#include "compositor_delivery.hpp"
#include "wayland_keyboard.hpp"

namespace quillet {

namespace hyprland_input {

// One layer-shell surface as "j/layers" lists it.
struct LayerSurface {
    std::string address;
    std::string name_space;  // "namespace" in the reply
    std::int64_t pid = 0;
    friend bool operator==(const LayerSurface&, const LayerSurface&) = default;
};

}  // namespace hyprland_input

// The window that was active before the picker opened. Holds no socket.
// The deliveries are CompositorTarget's.
class OriginalWindow final : public CompositorTarget {
public:
    std::string address;       // "0x" and hexadecimal digits
    std::string window_class;  // empty when the reply has none
    std::string title;         // empty when the reply has none
    std::string socket_path;
    pid_t pid = 0;  // the Hyprland process, from the socket's peer
    // The layer surfaces on the levels where one can take the keyboard
    // (top and overlay) when the window was captured: those were there
    // while the picker had the keyboard. One that appears later may hold it.
    std::vector<hyprland_input::LayerSurface> layers;

    OriginalWindow(std::string address, std::string window_class, std::string socket_path, pid_t pid,
                   std::vector<hyprland_input::LayerSurface> layers);

    // From HYPRLAND_INSTANCE_SIGNATURE and XDG_RUNTIME_DIR in a Wayland
    // session.
    [[nodiscard]] static std::optional<OriginalWindow> capture();
    // At least one keyboard, then the active window, the layer
    // surfaces and the session lock, over one connection each to the same
    // process. Nothing when the session is locked or either answer is
    // missing: then the keyboard may be elsewhere.
    [[nodiscard]] static std::optional<OriginalWindow> capture_from(std::string socket_path);

    [[nodiscard]] WindowWords window_words() const override { return {window_class, title}; }

protected:
    // The same address of the same Hyprland process, and no top or overlay
    // layer surface that was not there at capture.
    [[nodiscard]] std::expected<void, std::string> recheck() const override;
    [[nodiscard]] std::optional<WaylandKeyboard> connect_keyboard(
        std::span<const std::uint8_t> keymap = {}) const override;
    [[nodiscard]] std::string focus_id() const override { return address; }
    [[nodiscard]] std::string_view chord_class() const override { return window_class; }
    void note_start(Delivery delivery, std::optional<PasteShortcut> chord) const override;
    void note_result(Delivery delivery, DeliveryOutcome outcome) const override;
    [[nodiscard]] std::shared_ptr<spdlog::logger> backend_logger() const override;
};

namespace hyprland_input {

// Replies of 1 MiB or more are refused.
inline constexpr std::size_t kReplyLimit = 1'048'576;

struct IpcReply {
    std::string bytes;
    pid_t pid;
};

// The reply with every bare `none` outside strings read as `null`: from
// 0.51 "j/devices" writes a keyboard without an active layout that way.
[[nodiscard]] std::string bare_none_as_null(std::string_view reply);

// One request on a new connection, the reply read until Hyprland closes it.
[[nodiscard]] std::optional<IpcReply> ipc(const std::string& socket_path, std::string_view request);

struct ActiveWindow {
    std::string address;
    std::string window_class;
    std::string title;
};

// "j/activewindow" from the process `expected_pid`.
[[nodiscard]] std::optional<ActiveWindow> active_window(const std::string& socket_path, pid_t expected_pid);

// Hyprland's "activewindow" keeps naming the window underneath while a
// layer-shell surface (a launcher, an on-screen keyboard, a lock screen
// drawn as a layer) or a session lock has the keyboard, and nothing on its
// request socket says which surface has the keyboard or whether a layer
// surface wants it. What it does tell: "j/layers" lists the layer surfaces
// per monitor and level ("0" background to "3" overlay), and "j/locked"
// whether a session lock is active.

// "j/layers": the surfaces on the top and overlay levels ("2", "3") of every
// monitor, the levels where the layer-shell protocol lets a surface take
// the keyboard exclusively. Nothing when the reply is not Hyprland's.
[[nodiscard]] std::optional<std::vector<LayerSurface>> keyboard_layers(const std::string& socket_path,
                                                                       pid_t expected_pid);

// "j/locked": whether the session is locked; nothing when the reply is not
// Hyprland's. Hyprland 0.40, which has no such request ("unknown request"),
// counts as unlocked: nothing on its socket tells a lock.
[[nodiscard]] std::optional<bool> session_locked(const std::string& socket_path, pid_t expected_pid);

// Why keys sent now may not reach the active window: a session lock, or a
// top or overlay layer surface that is not among `known`; nothing when
// neither. Cannot-tell counts as a reason.
[[nodiscard]] std::optional<std::string> keyboard_elsewhere(const std::string& socket_path,
                                                            pid_t expected_pid,
                                                            const std::vector<LayerSurface>& known);

// The focus getter for the virtual keyboard: the active window's address,
// or a failure whenever the keyboard may be held elsewhere (a layer surface
// not among `known`, a session lock).
[[nodiscard]] FocusGetter focus_getter(std::string socket_path, pid_t pid, std::vector<LayerSurface> known);

}  // namespace hyprland_input

}  // namespace quillet
