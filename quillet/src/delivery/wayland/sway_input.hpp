// Delivery into the focused window under Sway: the window is captured over
// Sway's i3-compatible IPC socket before the picker opens, and after it has
// closed the same window of the same Sway process is verified again before
// the secret is typed or pasted through the virtual keyboard.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>

#include "compositor_delivery.hpp"
#include "peer_socket.hpp"
#include "wayland_keyboard.hpp"

namespace quillet {

// The window that had the focus before the picker opened. Holds no socket.
// The deliveries are CompositorTarget's.
class SwayTarget final : public CompositorTarget {
public:
    std::string socket_path;
    std::string app_id;  // empty when the window has none
    // The X11 class of an Xwayland window (which has no app_id), and the
    // title: for the picker's ranking only.
    std::string x11_class;
    std::string title;
    std::uint64_t con_id = 0;
    pid_t pid = 0;  // the Sway process, from the IPC socket's peer

    SwayTarget(std::string socket_path, std::string app_id, std::uint64_t con_id, pid_t pid);

    // From SWAYSOCK (or I3SOCK) in a Wayland session.
    [[nodiscard]] static std::optional<SwayTarget> capture();

    [[nodiscard]] WindowWords window_words() const override {
        return {app_id.empty() ? x11_class : app_id, title};
    }
    // One of `sway_input::kAcceptedVersions`, "seat0" with a keyboard
    // focusing a window that the tree agrees on, and a keyboard input. The
    // keyboards' layouts do not matter: every key event of the virtual
    // keyboard makes it the seat's active keyboard and sends its US keymap
    // to the focused window first, and the user's next key sends the user's
    // keymap back (real_sway_release_test.cpp shows both with a German
    // seat keyboard).
    [[nodiscard]] static std::optional<SwayTarget> capture_from(std::string socket_path);

protected:
    [[nodiscard]] std::expected<void, std::string> recheck() const override;
    [[nodiscard]] std::optional<WaylandKeyboard> connect_keyboard(
        std::span<const std::uint8_t> keymap = {}) const override;
    [[nodiscard]] std::string focus_id() const override;
    [[nodiscard]] std::string_view chord_class() const override { return app_id; }
    void note_start(Delivery delivery, std::optional<PasteShortcut> chord) const override;
    void note_result(Delivery delivery, DeliveryOutcome outcome) const override;
    [[nodiscard]] std::shared_ptr<spdlog::logger> backend_logger() const override;
};

namespace sway_input {

// The Sway releases accepted: those whose capture, typing, paste, autotype
// and focus-change refusal the tests show working against the real release
// (tests/delivery/wayland/real_sway_release_test.cpp, one root per release).
struct SwayVersion {
    std::int64_t major;
    std::int64_t minor;
    std::int64_t patch;
};
inline constexpr std::array<SwayVersion, 4> kAcceptedVersions{{{1, 7, 0}, {1, 8, 1}, {1, 10, 1}, {1, 12, 0}}};

// "1.7.0, 1.8.1, ...", for the refusal's log record.
[[nodiscard]] std::string accepted_versions_text();

// i3-ipc message types used here.
inline constexpr std::uint32_t kGetTree = 4;
inline constexpr std::uint32_t kGetVersion = 7;
inline constexpr std::uint32_t kGetInputs = 100;
inline constexpr std::uint32_t kGetSeats = 101;
inline constexpr std::uint32_t kMaxReplyLength = 0xFFFFF;

// A connection whose peer is a live process; a "sway-ipc.UID.PID.sock"
// name must name that process. Read and write time-outs of
// `kCompositorIpcTimeout`.
UniqueFd connect_ipc(const std::string& path);

// One request with an empty payload; the reply's payload when its magic,
// type and length check out.
[[nodiscard]] std::optional<std::string> ipc_request(int fd, std::uint32_t type);

// The container focused on "seat0", which must have a keyboard.
[[nodiscard]] std::optional<std::uint64_t> default_seat_focus(int fd);

// The focused "con" or "floating_con" below `node` (depth first, tiled
// children before floating ones), or null.
const nlohmann::json* focused_window_leaf(const nlohmann::json& node);

// There is at least one keyboard input, whatever its layout (other typing
// tools' virtual keyboards list their own layouts, and from Sway 1.10 one
// that has not sent its keymap yet has no layout at all).
[[nodiscard]] bool verify_keyboards(int fd);

// The focus getter for the virtual keyboard: the "seat0" focus as decimal
// text, asked over a fresh connection that must reach `pid`.
FocusGetter focus_getter(std::string socket_path, pid_t pid);

}  // namespace sway_input

}  // namespace quillet
