// Typing a secret, or sending the paste chord, through any `KeySink`, with
// the focused window checked before every character and before the chord.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "delivery_types.hpp"
#include "us_keymap.hpp"

namespace quillet {

// What a focus getter reports when it could ask: the identifier of the
// window that has the focus now, absent when no window has it.
struct Focus {
    std::optional<std::string> window;
};

// nullopt means the focus could not be determined.
using FocusGetter = std::function<std::optional<Focus>()>;
using SeatCheck = std::function<bool(std::string_view seat_name)>;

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
