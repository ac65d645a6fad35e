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

std::optional<std::string> us_keymap() {
    XkbContext context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!context) return std::nullopt;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    XkbKeymap keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return std::nullopt;
    if (xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT) != 0 ||
        xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL) != 2) {
        return std::nullopt;
    }
    XkbState state(xkb_state_new(keymap.get()));
    if (!state) return std::nullopt;
    constexpr xkb_keycode_t kXkbLeftShift = kKeyLeftShift + 8;
    for (unsigned value = 0x20; value <= 0x7E; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        const auto key = map_byte(byte);
        if (!key) return std::nullopt;
        char text[8] = {};
        if (key->shift) xkb_state_update_key(state.get(), kXkbLeftShift, XKB_KEY_DOWN);
        const int length = xkb_state_key_get_utf8(state.get(), key->code + 8, text, sizeof(text));
        if (key->shift) xkb_state_update_key(state.get(), kXkbLeftShift, XKB_KEY_UP);
        if (length != 1 || static_cast<std::uint8_t>(text[0]) != byte) return std::nullopt;
    }
    // Autotype presses Tab between the login and the password.
    if (xkb_state_key_get_one_sym(state.get(), kKeyTab + 8) != XKB_KEY_Tab) return std::nullopt;
    MallocText serialised(
        xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
    if (!serialised) return std::nullopt;
    std::string text(serialised.get());
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace quillet
