// The US keymap that every virtual keyboard uploads, and the mapping of a
// secret's bytes onto its keys.
#include "us_keymap.hpp"

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "c_handle.hpp"
#include "utf8.hpp"

namespace quillet {

namespace {

using XkbContext = CHandle<xkb_context, xkb_context_unref>;
using XkbKeymap = CHandle<xkb_keymap, xkb_keymap_unref>;
using XkbState = CHandle<xkb_state, xkb_state_unref>;
using MallocText = CHandle<char, ::free>;

}  // namespace

namespace {

std::optional<Key> map_byte(std::uint8_t byte) {
    // Rows of the US layout, unshifted and shifted, each starting at an
    // evdev code; a 0 byte marks a key without that level.
    struct Row {
        std::uint32_t first_code;
        std::string_view plain;
        std::string_view shifted;
    };
    static constexpr std::array<Row, 4> kRows = {{
        {2, "1234567890-=", "!@#$%^&*()_+"},
        {16, "qwertyuiop[]", "QWERTYUIOP{}"},
        {30, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
        {43, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
    }};
    if (byte == ' ') return Key{57, false};
    for (const Row& row : kRows) {
        for (std::size_t i = 0; i < row.plain.size(); ++i) {
            if (static_cast<std::uint8_t>(row.plain[i]) == byte) {
                return Key{row.first_code + static_cast<std::uint32_t>(i), false};
            }
            if (static_cast<std::uint8_t>(row.shifted[i]) == byte) {
                return Key{row.first_code + static_cast<std::uint32_t>(i), true};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<Key>> map_password(std::span<const std::uint8_t> secret) {
    std::vector<Key> keys;
    // One allocation of the final size: a reallocation would leave a copy
    // of the mapped secret behind.
    keys.reserve(secret.size());
    for (const std::uint8_t byte : secret) {
        const auto key = map_byte(byte);
        if (!key) {
            wipe_keys(keys);
            return std::nullopt;
        }
        keys.push_back(*key);
    }
    return keys;
}

void wipe_keys(std::vector<Key>& keys) noexcept {
    if (keys.capacity() != 0) explicit_bzero(keys.data(), keys.capacity() * sizeof(Key));
    keys.clear();
}

namespace {

// The US letters' key type maps Caps Lock to the capital. Hyprland hands
// the focused window the modifiers of other keyboards with those of the
// virtual one, and a window that still holds a physical keyboard's Caps
// Lock would get "PASSWORD" for "password". Here Lock is part of the type
// but selects no level: it is consumed, so neither the level nor the
// client's Caps Lock transformation changes what a letter key types. The
// keymap text also differs from a plain US keyboard's, so the compositor
// always hands the focused window this one before the first key.
std::optional<std::string> without_caps_lock(std::string text) {
    const std::string_view type_start = "type \"ALPHABETIC\" {";
    const std::size_t type = text.find(type_start);
    if (type == std::string::npos) return std::nullopt;
    const std::size_t end = text.find("};", type);
    const std::string_view lock_map = "map[Lock]= 2;";
    const std::size_t map = text.find(lock_map, type);
    if (end == std::string::npos || map == std::string::npos || map > end) return std::nullopt;
    text.replace(map, lock_map.size(), "map[Shift+Lock]= 2;");
    return text;
}

// Each printable ASCII character, typed as `map_byte` maps it, with Caps
// Lock off and on; and Tab, which autotype presses between fields.
bool types_ascii(xkb_keymap* keymap) {
    if (xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT) != 0 ||
        xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL) != 2) {
        return false;
    }
    const xkb_mod_index_t caps = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS);
    if (caps == XKB_MOD_INVALID) return false;
    XkbState state(xkb_state_new(keymap));
    if (!state) return false;
    for (const std::uint32_t locked : {0U, 1U << caps}) {
        for (unsigned value = 0x20; value <= 0x7E; ++value) {
            const auto byte = static_cast<std::uint8_t>(value);
            const auto key = map_byte(byte);
            if (!key) return false;
            xkb_state_update_mask(state.get(), key->shift ? kModShift : 0, 0, locked, 0, 0, 0);
            char text[8] = {};
            const int length = xkb_state_key_get_utf8(state.get(), key->code + 8, text, sizeof(text));
            if (length != 1 || static_cast<std::uint8_t>(text[0]) != byte) return false;
        }
    }
    xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, 0);
    return xkb_state_key_get_one_sym(state.get(), kKeyTab + 8) == XKB_KEY_Tab;
}

}  // namespace

std::optional<std::string> us_keymap() {
    XkbContext context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!context) return std::nullopt;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    const XkbKeymap plain(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!plain) return std::nullopt;
    const MallocText serialised(xkb_keymap_get_as_string(plain.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
    if (!serialised) return std::nullopt;
    auto text = without_caps_lock(serialised.get());
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    // What the compositor will compile is what gets proven.
    const XkbKeymap keymap(xkb_keymap_new_from_string(context.get(), text->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap || !types_ascii(keymap.get())) return std::nullopt;
    return text;
}

}  // namespace quillet
