// Hyprland, release family by release family, as its source does it: the
// request socket's framing and time-out, the JSON of "j/devices",
// "j/activewindow", "j/layers" and "j/locked", and the seat behind the
// virtual keyboards. The seat hands the focused window the keymap of the
// keyboard that sent the last key or modifiers (only when its text
// differs from the last one handed over; before 0.45 on every switch),
// sends as depressed modifiers those of every keyboard (latched, locked
// and group are the sender's), from 0.51 drops a key press whose code
// another keyboard holds, and by release keeps (0.51 on) or releases a
// destroyed virtual keyboard's keys (never its modifiers), replaces its
// keymap on a configuration reload (up to 0.41), and drops the keys but
// not the modifiers of a keyboard that permissions deny (0.50 on). The focused window reads what it gets the way an xkbcommon client
// does: a new state for every keymap, the modifiers as sent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compositor_double.hpp"

namespace quillet::testing {

enum class HyprFamily { V0_40, V0_41, V0_42, V0_45, V0_51, V0_55 };

inline constexpr HyprFamily kHyprFamilies[] = {HyprFamily::V0_40, HyprFamily::V0_41, HyprFamily::V0_42,
                                               HyprFamily::V0_45, HyprFamily::V0_51, HyprFamily::V0_55};

// "0.40", "0.41", "0.42-0.44", "0.45-0.50", "0.51-0.54", "0.55-0.56".
[[nodiscard]] std::string family_name(HyprFamily family);

struct PhysicalKeyboard {
    std::string name = "at-translated-set-2-keyboard";
    std::string layout = "us";  // an XKB layout; its name is what "active_keymap" shows
    bool caps_lock = false;     // locked
    bool shift_held = false;    // Left Shift down
    bool no_active_layout = false;  // from 0.51 its layout index is written as a bare `none`
};

struct HyprWindow {
    std::string address = "0x55d0a1b2c3d0";
    std::string window_class = "firefox";
    std::string title = "Sign in - Mozilla Firefox";
    std::int64_t pid = 4242;
    bool xwayland = false;
};

class HyprlandDouble final : public KeyboardObserver {
public:
    HyprlandDouble(HyprFamily family, std::vector<PhysicalKeyboard> keyboards, std::string config_layout = "us");
    ~HyprlandDouble() override;
    HyprlandDouble(const HyprlandDouble&) = delete;
    HyprlandDouble& operator=(const HyprlandDouble&) = delete;

    [[nodiscard]] HyprFamily family() const { return family_; }
    // How long the request socket waits for a request.
    [[nodiscard]] std::chrono::milliseconds request_wait() const;
    // The reply to one request text (flags, "/", command).
    [[nodiscard]] std::string reply(const std::string& request);

    // The window with the keyboard focus, or none.
    void focus(std::optional<HyprWindow> window);
    // Once `keys` keys have reached the focused window, `window` has the focus.
    void focus_after(std::size_t keys, HyprWindow window);
    void lock_session();
    // "hyprctl reload" once `keys` more keys have reached the focused
    // window: keymaps from the configuration again.
    void reload_after(std::size_t keys);
    // ecosystem:enforce_permissions with no rule that allows virtual keyboards (0.50 on).
    void deny_virtual_keyboards();
    // A physical keyboard's key.
    void physical_key(std::size_t keyboard, std::uint32_t code, bool pressed);

    // What the focused window read: printable text typed without Control,
    // and every key pressed with Control as "Ctrl+" or "Ctrl+Shift+" and
    // its key name, in order.
    [[nodiscard]] std::string received_text() const;
    [[nodiscard]] std::vector<std::string> received_chords() const;
    [[nodiscard]] std::size_t keys_received() const;
    // The evdev codes that virtual keyboards, gone or not, still hold
    // down in the seat, and the depressed modifiers the window believes in.
    [[nodiscard]] std::vector<std::uint32_t> virtual_keys_held() const;
    [[nodiscard]] std::uint32_t window_modifiers() const;
    // Names of the virtual keyboards that exist now.
    [[nodiscard]] std::vector<std::string> virtual_keyboard_names() const;

    void created(const void* keyboard, pid_t client_pid) override;
    void keymap(const void* keyboard, const std::string& text) override;
    void key(const void* keyboard, std::uint32_t code, bool pressed) override;
    void modifiers(const void* keyboard, std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                   std::uint32_t group) override;
    void destroyed(const void* keyboard) override;

    struct Seat;

private:
    HyprFamily family_;
    mutable std::mutex mutex_;
    std::unique_ptr<Seat> seat_;
};

}  // namespace quillet::testing
