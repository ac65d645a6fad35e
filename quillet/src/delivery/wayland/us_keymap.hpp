// The keymap of the virtual keyboard: the US layout for printable ASCII,
// and per secret one more key for each other character it holds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secret_buffer.hpp"

namespace quillet {

// One character to type: evdev code (xkb keycode - 8) and whether Left
// Shift must be held.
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
// The keys autotype presses besides the texts (`us_keymap` checks Tab and
// Return; space is the printable character's key).
inline constexpr std::uint32_t kKeyTab = 15;
inline constexpr std::uint32_t kKeyEnter = 28;
inline constexpr std::uint32_t kKeySpace = 57;

// Depressed-modifier bits of the keymap (indices of "Shift" and "Control").
inline constexpr std::uint32_t kModShift = 1U << 0;
inline constexpr std::uint32_t kModControl = 1U << 2;

// The evdev/pc105/us keymap as XKB text (format v1), with symbols for the
// keys typing needs only (printable ASCII, Tab, Return, BackSpace, Escape
// and the modifiers), its letters untouched by Caps Lock, after proving that it types each of the 95 printable ASCII
// characters as `map_password` maps it, with Caps Lock off and on. nullopt when xkbcommon cannot build or confirm it.
[[nodiscard]] std::optional<std::string> us_keymap();

// Every byte to its key on the US layout; nullopt when any byte is outside
// 0x20..0x7E (no partial mapping). The result mirrors the secret: callers
// wipe it (`wipe_keys`).
[[nodiscard]] std::optional<std::vector<Key>> map_password(std::span<const std::uint8_t> secret);
void wipe_keys(std::vector<Key>& keys) noexcept;

// Why a text cannot be typed.
enum class Untypable : std::uint8_t {
    ControlCharacter,   // a C0 or C1 control, or DEL
    NotUtf8,            // not strict UTF-8
    TooManyCharacters,  // more distinct characters beyond ASCII than free key codes
    NoKeymap,           // the US keymap could not be built
    BeyondBmp,          // a character beyond U+FFFF, for a window that would cut it
};

// Whether the window of this class (Wayland app_id or X11 class) is
// Chromium's or a browser's built on it. Chromium keeps a typed key's
// character as one UTF-16 unit: U+1F600 arrives as U+F600, a wrong password
// without a sign, so such a window gets no character beyond U+FFFF typed.
[[nodiscard]] bool cuts_characters_beyond_bmp(std::string_view window_class);

// Tells the user on standard error why a text cannot be typed.
void report_untypable(Untypable why);

// How many characters beyond ASCII one keymap can hold: the key codes up
// to 255 (what X clients behind Xwayland receive) without a symbol of the
// US keymap.
[[nodiscard]] std::size_t extra_key_count();

// Texts mapped for typing with one keymap: the keys of every text in
// order (text i's keys end at `ends[i]`), and the keymap text with its NUL:
// the US keymap plus a key for each character beyond ASCII, which thus
// names the secret's characters and lives in wiped memory. The keys mirror
// the secret: the caller wipes them.
struct TypingMap {
    std::vector<Key> keys;
    std::vector<std::size_t> ends;
    SecretBuffer keymap;
};

// Nothing is refused partly: any untypable character refuses all texts.
// `bmp_only` refuses a character beyond U+FFFF as well.
[[nodiscard]] std::expected<TypingMap, Untypable> map_for_typing(
    std::span<const std::span<const std::uint8_t>> texts, bool bmp_only = false);

}  // namespace quillet
