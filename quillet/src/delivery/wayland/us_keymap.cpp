// The US keymap that every virtual keyboard uploads, the mapping of a
// secret's bytes onto its keys, and the keys a secret's other characters
// get.
#include "us_keymap.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "c_handle.hpp"
#include "paste_shortcut.hpp"
#include "user_message.hpp"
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
// Lock off and on; and Tab and Return, which autotype presses.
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
    return xkb_state_key_get_one_sym(state.get(), kKeyTab + 8) == XKB_KEY_Tab &&
           xkb_state_key_get_one_sym(state.get(), kKeyEnter + 8) == XKB_KEY_Return;
}

}  // namespace

namespace {

// The lines of the section that starts with `header` (at a line start):
// [first line of its body, the line "};" that ends it).
std::optional<std::pair<std::size_t, std::size_t>> section_body(std::string_view text, std::string_view header) {
    const std::size_t start = text.find(std::string("\n") + std::string(header));
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t open = text.find("{\n", start);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find("\n};\n", open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{open + 2, close + 1};
}

// The name between the first '<' and the '>' after it.
std::string_view key_name(std::string_view line) {
    const std::size_t open = line.find('<');
    const std::size_t close = line.find('>', open);
    if (open == std::string_view::npos || close == std::string_view::npos) return {};
    return line.substr(open + 1, close - open - 1);
}

// The keys typing needs: printable ASCII, space, Tab, Return, BackSpace,
// Escape (the modifiers come from the modifier map).
const std::set<std::string, std::less<>>& typing_keys() {
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> all{"TLDE", "BKSL", "SPCE", "TAB", "RTRN", "BKSP", "ESC"};
        const auto row = [&all](std::string_view prefix, int count) {
            for (int i = 1; i <= count; ++i) all.insert(std::string(prefix) + (i < 10 ? "0" : "") + std::to_string(i));
        };
        row("AE", 12);
        row("AD", 12);
        row("AC", 11);
        row("AB", 10);
        return all;
    }();
    return names;
}

// The symbols section cut down to the keys typing needs and the modifier
// keys: every other key code is free for a secret's characters. Where those
// go is `insert_at`, after the kept keys and before the modifier map.
struct KeymapBase {
    std::string text;
    std::size_t insert_at = 0;
    // Key code names up to 255 without a symbol, by code.
    std::vector<std::pair<std::string, std::uint32_t>> free;
};

// Where a character beyond ASCII gets its key: 0 first. An application
// may act on the physical key of a character it has no key code for:
// Chromium takes a CJK character or an emoji on F5 for F5 (the page
// reloads and what was typed is lost), on F3 for Find, on F1 for Help. So
// the keys no application binds come first: F13 to F24 and the codes that
// name no key; the keys of functions, the keypad, moving the cursor,
// browsing and media come last.
int key_preference(std::uint32_t xkb_code) {
    const std::uint32_t evdev = xkb_code - 8;
    if ((evdev >= 183 && evdev <= 194) || evdev == 84 || (evdev >= 195 && evdev <= 199)) return 0;
    const bool acted_on = (evdev >= 55 && evdev <= 83 && evdev != 56 && evdev != 57) || evdev == 87 ||
                          evdev == 88 || (evdev >= 96 && evdev <= 120) || (evdev >= 125 && evdev <= 182) ||
                          evdev >= 200;
    return acted_on ? 2 : 1;
}

std::optional<KeymapBase> cut_symbols(const std::string& text) {
    const auto symbols = section_body(text, "xkb_symbols");
    const auto keycodes = section_body(text, "xkb_keycodes");
    if (!symbols || !keycodes) return std::nullopt;
    const std::string_view body = std::string_view(text).substr(symbols->first, symbols->second - symbols->first);

    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t end = body.find('\n', at);
        const std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
        lines.push_back(body.substr(at, next - at));
        at = next;
    }
    std::set<std::string, std::less<>> kept(typing_keys().begin(), typing_keys().end());
    std::string others;
    std::string modifiers;
    for (const std::string_view line : lines) {
        if (!line.starts_with("\tmodifier_map")) continue;
        modifiers.append(line);
        for (std::size_t at = 0; (at = line.find('<', at)) != std::string_view::npos; ++at) {
            kept.emplace(key_name(line.substr(at)));
        }
    }
    std::string keys;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.starts_with("\tmodifier_map")) continue;
        if (!line.starts_with("\tkey <")) {
            others.append(line);
            continue;
        }
        // A key's entry runs to the first line that ends its braces.
        std::size_t last = i;
        while (last < lines.size() && lines[last].find("};") == std::string_view::npos) ++last;
        if (last == lines.size()) return std::nullopt;
        if (kept.contains(key_name(line))) {
            for (std::size_t j = i; j <= last; ++j) keys.append(lines[j]);
        }
        i = last;
    }

    KeymapBase base;
    base.text = text.substr(0, symbols->first) + others + keys;
    base.insert_at = base.text.size();
    base.text += modifiers + text.substr(symbols->second);

    const std::string_view codes =
        std::string_view(text).substr(keycodes->first, keycodes->second - keycodes->first);
    for (std::size_t at = 0; at < codes.size();) {
        const std::size_t end = codes.find('\n', at);
        const std::string_view line = codes.substr(at, (end == std::string_view::npos ? codes.size() : end) - at);
        at = end == std::string_view::npos ? codes.size() : end + 1;
        if (!line.starts_with("\t<")) continue;
        const std::string_view name = key_name(line);
        const std::size_t equals = line.find('=');
        if (name.empty() || equals == std::string_view::npos || kept.contains(name)) continue;
        const unsigned long code = std::strtoul(std::string(line.substr(equals + 1)).c_str(), nullptr, 10);
        // evdev codes up to 247: X clients behind Xwayland get no others.
        if (code >= 9 && code <= 255) base.free.emplace_back(std::string(name), static_cast<std::uint32_t>(code));
    }
    std::ranges::sort(base.free, {},
                      [](const auto& key) { return std::pair(key_preference(key.second), key.second); });
    return base;
}

std::optional<KeymapBase> make_base() {
    XkbContext context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!context) return std::nullopt;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    const XkbKeymap plain(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!plain) return std::nullopt;
    const MallocText serialised(xkb_keymap_get_as_string(plain.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
    if (!serialised) return std::nullopt;
    auto text = without_caps_lock(serialised.get());
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto base = cut_symbols(*text);
    if (!base) return std::nullopt;
    // What the compositor will compile is what gets proven.
    const XkbKeymap keymap(xkb_keymap_new_from_string(context.get(), base->text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap || !types_ascii(keymap.get())) return std::nullopt;
    return base;
}

const std::optional<KeymapBase>& keymap_base() {
    static const std::optional<KeymapBase> base = make_base();
    return base;
}

bool is_control(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
}

// Appends the symbols of one extra key: the character on both levels of the
// letters' type, so that neither Shift nor Caps Lock held on another
// keyboard changes it.
void append_extra_key(SecretBuffer& out, std::string_view name, xkb_keysym_t keysym) {
    std::array<char, 64> symbol{};
    const int length = xkb_keysym_get_name(keysym, symbol.data(), symbol.size());
    if (length > 0 && static_cast<std::size_t>(length) < symbol.size()) {
        const std::string_view text(symbol.data(), static_cast<std::size_t>(length));
        out.append("\tkey <");
        out.append(name);
        out.append("> { type= \"ALPHABETIC\", [ ");
        out.append(text);
        out.append(", ");
        out.append(text);
        out.append(" ] };\n");
    }
    explicit_bzero(symbol.data(), symbol.size());
}

}  // namespace

void report_untypable(Untypable why) {
    switch (why) {
        case Untypable::ControlCharacter:
            write_user_message("a control character cannot be typed; use --paste or --clipboard");
            return;
        case Untypable::NotUtf8:
            write_user_message("text that is not UTF-8 cannot be typed; use --paste or --clipboard");
            return;
        case Untypable::TooManyCharacters:
            write_user_message("too many different characters to type at once; use --paste or --clipboard");
            return;
        case Untypable::NoKeymap: write_user_message("the keymap for typing could not be built"); return;
        case Untypable::BeyondBmp:
            write_user_message(
                "Chromium takes a typed character beyond U+FFFF (an emoji) for another one; use --paste or --clipboard");
            return;
    }
}

bool cuts_characters_beyond_bmp(std::string_view window_class) {
    // Native Wayland app_ids and X11 classes, in any case, each also with a
    // suffix after '-' (chromium-browser, google-chrome-beta,
    // vivaldi-stable, brave-browser, and "chrome-<id>-<profile>" of an
    // installed web app); and Flatpak ids.
    static constexpr std::string_view kNames[] = {"chromium", "chrome",  "google-chrome", "brave",
                                                  "microsoft-edge", "vivaldi", "opera", "yandex-browser"};
    static constexpr std::string_view kFlatpakIds[] = {"org.chromium.chromium", "com.google.chrome",
                                                       "com.brave.browser",     "com.microsoft.edge",
                                                       "com.vivaldi.vivaldi",   "com.opera.opera"};
    const std::string lower = ascii_lower(window_class);
    const std::string_view name(lower);
    const auto named = [name](std::string_view known) {
        return name == known || (name.starts_with(known) && name[known.size()] == '-');
    };
    return std::ranges::any_of(kNames, named) || std::ranges::find(kFlatpakIds, name) != std::end(kFlatpakIds);
}

std::size_t extra_key_count() {
    const auto& base = keymap_base();
    return base ? base->free.size() : 0;
}

std::expected<TypingMap, Untypable> map_for_typing(std::span<const std::span<const std::uint8_t>> texts,
                                                   bool bmp_only) {
    const auto& base = keymap_base();
    if (!base) return std::unexpected(Untypable::NoKeymap);
    std::size_t total = 0;
    for (const auto text : texts) total += text.size();

    TypingMap map;
    // One allocation of the final size each: a reallocation would leave a
    // copy of the mapped secret behind.
    map.keys.reserve(total);
    map.ends.reserve(texts.size());
    // The characters beyond ASCII, in the order their keys were given out.
    std::vector<char32_t> extras;
    extras.reserve(std::min(total, base->free.size()));
    const auto refuse = [&](Untypable why) {
        wipe_keys(map.keys);
        wipe_bytes(allocation_bytes(extras));
        return std::unexpected(why);
    };
    for (const auto text : texts) {
        const std::string_view chars(reinterpret_cast<const char*>(text.data()), text.size());
        if (!is_valid_utf8(chars)) return refuse(Untypable::NotUtf8);
        for (std::size_t at = 0; at < chars.size();) {
            const char32_t c = decode_utf8(chars, at);
            if (is_control(c)) return refuse(Untypable::ControlCharacter);
            if (bmp_only && c > 0xFFFF) return refuse(Untypable::BeyondBmp);
            if (c < 0x80) {
                map.keys.push_back(*map_byte(static_cast<std::uint8_t>(c)));
                continue;
            }
            auto known = std::ranges::find(extras, c);
            if (known == extras.end()) {
                if (extras.size() == base->free.size() || xkb_utf32_to_keysym(c) == XKB_KEY_NoSymbol) {
                    return refuse(Untypable::TooManyCharacters);
                }
                extras.push_back(c);
                known = extras.end() - 1;
            }
            const std::size_t slot = static_cast<std::size_t>(known - extras.begin());
            map.keys.push_back(Key{base->free[slot].second - 8, false});
        }
        map.ends.push_back(map.keys.size());
    }

    const std::string_view text(base->text);
    map.keymap.reserve(text.size() + extras.size() * 96 + 1);
    map.keymap.append(text.substr(0, base->insert_at));
    for (std::size_t slot = 0; slot < extras.size(); ++slot) {
        append_extra_key(map.keymap, base->free[slot].first, xkb_utf32_to_keysym(extras[slot]));
    }
    map.keymap.append(text.substr(base->insert_at));
    map.keymap.push_back(0);
    wipe_bytes(allocation_bytes(extras));
    return map;
}

std::optional<std::string> us_keymap() {
    const auto& base = keymap_base();
    if (!base) return std::nullopt;
    return base->text;
}

}  // namespace quillet
