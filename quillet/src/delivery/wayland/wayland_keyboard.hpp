// Typing a secret, or sending the paste chord, into the focused window of a
// Wayland compositor through zwp_virtual_keyboard_v1.
//
// A `WaylandKeyboard` is one short-lived connection to the compositor whose
// process the backend checked over IPC (the display socket's peer must be
// that process), with a virtual keyboard carrying a fixed, verified US
// keymap. The typing and paste algorithms (`send_with`, `paste_core`) are
// written against `KeySink` and the shared `Clipboard`, and re-check the
// focused window through the backend's focus getter before every character.
#pragma once

#include <sys/types.h>
#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery_types.hpp"
#include "secret_buffer.hpp"

namespace quillet {

// One character to type on the US keymap: evdev code (xkb keycode - 8) and
// whether Left Shift must be held.
struct Key {
    std::uint32_t code;
    bool shift;
    friend bool operator==(const Key&, const Key&) = default;
};

// The keymap's layout name, as compositors report it.
inline constexpr std::string_view kUsLayoutName = "English (US)";

// The keyboard bit of wl_seat's capabilities.
inline constexpr std::uint32_t kSeatCapabilityKeyboard = WL_SEAT_CAPABILITY_KEYBOARD;

// Evdev codes the algorithms send themselves.
inline constexpr std::uint32_t kKeyLeftShift = 42;
inline constexpr std::uint32_t kKeyLeftCtrl = 29;
inline constexpr std::uint32_t kKeyV = 47;

// Depressed-modifier bits of the keymap (indices of "Shift" and "Control").
inline constexpr std::uint32_t kModShift = 1U << 0;
inline constexpr std::uint32_t kModControl = 1U << 2;

// What a focus getter reports when it could ask: the identifier of the
// window that has the focus now, absent when no window has it.
struct Focus {
    std::optional<std::string> window;
};

// nullopt means the focus could not be determined.
using FocusGetter = std::function<std::optional<Focus>()>;
using SeatCheck = std::function<bool(std::string_view seat_name)>;

// Hand-written protocol descriptions in libwayland's layout; nothing here
// is generated.
namespace wire {
extern const wl_interface MANAGER;
extern const wl_message CREATE;
extern const wl_interface* CREATE_TYPES[2];
extern const wl_interface VK_INTERFACE;
extern const wl_message KEYBOARD[4];

inline constexpr std::uint32_t kManagerCreate = 0;
inline constexpr std::uint32_t kKeyboardKeymap = 0;
inline constexpr std::uint32_t kKeyboardKey = 1;
inline constexpr std::uint32_t kKeyboardModifiers = 2;
inline constexpr std::uint32_t kKeyboardDestroy = 3;
inline constexpr std::uint32_t kKeymapFormatXkbV1 = 1;
}  // namespace wire

// Written by the listener callbacks during round trips; its address is the
// listeners' user data, so it lives on the heap for the keyboard's life.
struct RegistryState {
    std::string seat_name;
    std::optional<std::uint32_t> manager;
    std::optional<std::uint32_t> seat;  // only a seat of version 5 or later
    std::uint64_t seat_count = 0;       // every wl_seat, whatever its version
    bool keyboard = false;
};

extern const wl_registry_listener REGISTRY_LISTENER;
extern const wl_seat_listener SEAT_LISTENER;

// Where key events go. `key` is one event followed by a round trip; typing
// sends a character's events as one batch (`send_events`) and then one
// `roundtrip`.
class KeySink {
public:
    struct Event {
        std::uint32_t code;
        bool pressed;
    };

    virtual ~KeySink() = default;
    // Unless the sink is usable, sends nothing and returns false; otherwise
    // sends the event (with modifier bookkeeping for Shift and Ctrl), does
    // one round trip and returns whether it succeeded.
    [[nodiscard]] virtual bool key(std::uint32_t code, bool pressed) = 0;
    // Sends the events without round trips, checking before each that the
    // seat, the manager and the keyboard capability are still there; false
    // (and nothing more sent) at the first event where they are not.
    [[nodiscard]] virtual bool send_events(std::span<const Event> events) = 0;
    [[nodiscard]] virtual bool roundtrip() = 0;
    // The backend's answer to the seat-name check.
    [[nodiscard]] virtual bool seat_ok() const = 0;
    // Whether the seat global is still announced.
    [[nodiscard]] virtual bool seat_present() const = 0;
    // Asks the backend's focus getter.
    [[nodiscard]] virtual std::optional<Focus> focus() = 0;
};

class WaylandKeyboard final : public KeySink {
public:
    // Connects to the display named by WAYLAND_DISPLAY (and XDG_RUNTIME_DIR)
    // if its peer is `compositor_pid`, binds the one wl_seat and the virtual
    // keyboard manager, checks the seat, creates the keyboard and uploads
    // the US keymap. nullopt on any failure.
    [[nodiscard]] static std::optional<WaylandKeyboard> connect(pid_t compositor_pid, SeatCheck seat_check,
                                                  FocusGetter focus_getter);

    WaylandKeyboard(WaylandKeyboard&&) noexcept = default;
    // Assignment would tear down the old connection out of the drop order.
    WaylandKeyboard& operator=(WaylandKeyboard&&) = delete;
    WaylandKeyboard(const WaylandKeyboard&) = delete;
    WaylandKeyboard& operator=(const WaylandKeyboard&) = delete;
    ~WaylandKeyboard() override = default;

    [[nodiscard]] bool key(std::uint32_t code, bool pressed) override;
    [[nodiscard]] bool send_events(std::span<const Event> events) override;
    [[nodiscard]] bool roundtrip() override;
    [[nodiscard]] bool seat_ok() const override { return seat_ok_; }
    [[nodiscard]] bool seat_present() const override { return state_ && state_->seat.has_value(); }
    [[nodiscard]] std::optional<Focus> focus() override;

    // Seat and manager still announced, keyboard capability, seat accepted.
    [[nodiscard]] bool usable() const;
    [[nodiscard]] std::uint32_t modifiers() const { return modifiers_; }

private:
    struct DisplayDisconnect {
        void operator()(wl_display* display) const noexcept;
    };
    struct ProxyDestroy {
        void operator()(wl_proxy* proxy) const noexcept;
    };
    struct SeatRelease {
        void operator()(wl_proxy* proxy) const noexcept;
    };
    struct KeyboardDestroy {
        void operator()(wl_proxy* proxy) const noexcept;
    };

    WaylandKeyboard() = default;
    void send_key_event(std::uint32_t code, bool pressed);

    // Members are destroyed in reverse order, which is the drop order: the
    // virtual keyboard's destroy request, the manager proxy, the seat's
    // release request, the registry proxy, the display disconnect, then
    // the focus getter and the listener state.
    std::unique_ptr<RegistryState> state_;
    FocusGetter focus_getter_;
    std::unique_ptr<wl_display, DisplayDisconnect> display_;
    std::unique_ptr<wl_proxy, ProxyDestroy> registry_;
    std::unique_ptr<wl_proxy, SeatRelease> seat_;
    std::unique_ptr<wl_proxy, ProxyDestroy> manager_;
    std::unique_ptr<wl_proxy, KeyboardDestroy> keyboard_;
    std::uint32_t modifiers_ = 0;
    bool seat_ok_ = false;
};

// The evdev/pc105/us keymap as XKB text (format v1), after proving that it
// types each of the 95 printable ASCII characters as `map_password` maps
// it. nullopt when xkbcommon cannot build or confirm it.
[[nodiscard]] std::optional<std::string> us_keymap();

// Every byte to its key on the US layout; nullopt when any byte is outside
// 0x20..0x7E (no partial mapping). The result mirrors the secret: callers
// wipe it (`wipe_keys`).
[[nodiscard]] std::optional<std::vector<Key>> map_password(std::span<const std::uint8_t> secret);
void wipe_keys(std::vector<Key>& keys) noexcept;

// Types `secret` into the window `want`, checking the focus before every
// character. Wipes `secret` before returning.
[[nodiscard]] DeliveryOutcome send_with(KeySink& sink, std::string_view want, std::span<std::uint8_t> secret);

// The same for a secret already mapped (`map_password`); the caller wipes
// the keys.
[[nodiscard]] DeliveryOutcome send_keys(KeySink& sink, std::string_view want, std::span<const Key> keys);

// When the window can no longer be typed or pasted into after the picker
// closed: the secret is left in the clipboard for the user to paste by hand
// (Unverified), or, when even the copy failed, nothing was delivered.
// Does not wipe `secret`; the caller does.
[[nodiscard]] DeliveryOutcome clipboard_fallback(Clipboard& clipboard, std::span<std::uint8_t> secret);

// Copies `secret` into the clipboard, checks the focus twice and sends
// Ctrl+V (Ctrl+Shift+V with `with_shift`). The copy is left to the
// clipboard's expiry on every path but a failed copy. Wipes `secret` before
// returning.
[[nodiscard]] DeliveryOutcome paste_core(KeySink& sink, Clipboard& clipboard, std::string_view want, bool with_shift,
                           std::span<std::uint8_t> secret);

}  // namespace quillet
