// The fixed US keymap of the virtual keyboard: the keys it types each
// printable ASCII character with, and the keymap text the compositor gets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Evdev codes the algorithms send themselves.
inline constexpr std::uint32_t kKeyLeftShift = 42;
inline constexpr std::uint32_t kKeyLeftCtrl = 29;
inline constexpr std::uint32_t kKeyV = 47;
// Tab, which autotype presses between the login and the password
// (`us_keymap` checks it).
inline constexpr std::uint32_t kKeyTab = 15;

// Depressed-modifier bits of the keymap (indices of "Shift" and "Control").
inline constexpr std::uint32_t kModShift = 1U << 0;
inline constexpr std::uint32_t kModControl = 1U << 2;

// The evdev/pc105/us keymap as XKB text (format v1), its letters untouched
// by Caps Lock, after proving that it types each of the 95 printable ASCII
// characters as `map_password` maps it, with Caps Lock off and on. nullopt when xkbcommon cannot build or confirm it.
[[nodiscard]] std::optional<std::string> us_keymap();

// Every byte to its key on the US layout; nullopt when any byte is outside
// 0x20..0x7E (no partial mapping). The result mirrors the secret: callers
// wipe it (`wipe_keys`).
[[nodiscard]] std::optional<std::vector<Key>> map_password(std::span<const std::uint8_t> secret);
void wipe_keys(std::vector<Key>& keys) noexcept;

}  // namespace quillet
