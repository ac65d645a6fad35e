/*
 * Simulates the keyboard side of a Hyprland seat for a chosen range of releases, so that tests can
 * see which text and shortcuts a focused window would get. Virtual keyboard events enter through
 * the observer callbacks and physical ones through physical_key(); both end in the Seat, which
 * picks the active keyboard, hands its keymap to the window and reads each press through the
 * window's XKB state. reply() answers JSON queries from that same state. The Seat does no locking
 * of its own: the public methods that touch it take the mutex once and then call into it. A
 * keyboard has to be announced with created() before its other events, because the lookup throws
 * on an unknown one.
 */
#include "hyprland_double.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace quillet::testing {

namespace {

using nlohmann::json;

// Compares the enumerators as numbers, so it follows release order only while HyprFamily lists its
// families from oldest to newest.
bool at_least(HyprFamily family, HyprFamily first) {
    return static_cast<int>(family) >= static_cast<int>(first);
}

// The file name of the process's executable, "unknown" when unreadable.
std::string process_name(pid_t pid) {
    std::error_code error;
    // The error_code overload keeps a client that has already exited from throwing here on the
    // caller's thread.
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string("unknown") : exe.filename().string();
}

// Takes evdev codes, before the offset of 8 that XKB adds. A press of one of these counts as
// received but adds neither text nor a chord.
bool is_modifier_code(std::uint32_t code) {
    return code == 29 || code == 42 || code == 54 || code == 56 || code == 97 || code == 100 || code == 125;
}

}  // namespace

std::string family_name(HyprFamily family) {
    switch (family) {
        case HyprFamily::V0_40: return "0.40";
        case HyprFamily::V0_41: return "0.41";
        case HyprFamily::V0_42: return "0.42-0.44";
        case HyprFamily::V0_45: return "0.45-0.50";
        case HyprFamily::V0_51: return "0.51-0.54";
        case HyprFamily::V0_55: return "0.55-0.56";
    }
    // Reached only by a value that is no enumerator. The switch has no default label, so compilers
    // can warn when a new family lacks a case.
    return "?";
}

// Entries are never erased from the keyboards vector, only marked gone, so that active, main and
// every index found earlier keep pointing at the same keyboard.
struct HyprlandDouble::Seat {
    struct Keyboard {
        const void* id = nullptr;  // the virtual keyboard's resource; null for physical ones
        std::string name;
        std::string layout;  // the configured layout
        // An owned reference, released by set_keymap() or ~Seat(). Keyboard has no destructor, so
        // moving one into the vector just copies the pointer and nothing is released twice.
        xkb_keymap* keymap = nullptr;
        // The keymap serialised again by xkbcommon. make_active() compares this text to decide
        // whether the window needs a new keymap.
        std::string keymap_text;
        // Bit masks over the modifier indices of this keyboard's keymap; group is a layout index.
        std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
        std::set<std::uint32_t> held;
        bool no_active_layout = false;
        bool gone = false;  // destroyed; still in the seat when it keeps the keys
        std::uint64_t address = 0;
    };

    HyprFamily family;
    std::string config_layout;
    // The flag keeps XKB_DEFAULT_* variables in the environment of the test run from changing the
    // layouts compiled here.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    std::vector<Keyboard> keyboards;
    std::size_t active = 0;  // the seat's keyboard
    // Moves with the active keyboard from 0.41 on; before that nothing changes it and the first
    // keyboard stays main.
    std::size_t main = 0;    // "main" in the device list
    std::optional<HyprWindow> window = HyprWindow{};
    // The number is an absolute value of received, not a count of keys still to come.
    std::optional<std::pair<std::size_t, HyprWindow>> focus_change;
    std::optional<std::size_t> reload_at;
    bool locked_session = false;
    bool deny_virtual = false;

    // The focused window's side.
    std::string client_keymap;
    // Null when the keymap text last sent did not compile. client_state is then null too, and
    // presses are neither counted nor read.
    xkb_keymap* client_map = nullptr;
    xkb_state* client_state = nullptr;
    std::string text;
    std::vector<std::string> chords;
    // Presses that reached the window while it had a state, modifier keys included and releases
    // left out.
    std::size_t received = 0;

    ~Seat() {
        // Covers the keyboards marked gone as well, whose keymaps are kept until here.
        // Unreferencing a null keymap does nothing.
        for (Keyboard& keyboard : keyboards) xkb_keymap_unref(keyboard.keymap);
        if (client_state != nullptr) xkb_state_unref(client_state);
        if (client_map != nullptr) xkb_keymap_unref(client_map);
        xkb_context_unref(context);
    }

    // The caller owns the returned reference; in this code it goes straight to set_keymap(). An
    // unknown layout throws instead of returning null.
    xkb_keymap* compile_layout(const std::string& layout) const {
        const xkb_rule_names names{"evdev", "pc105", layout.c_str(), "", ""};
        xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (keymap == nullptr) throw std::runtime_error("no XKB layout " + layout);
        return keymap;
    }

    // Takes over the caller's reference and drops the old one. Serialising the compiled keymap,
    // and not keeping the client's own text, lets two keyboards with the same keymap compare equal
    // however it was written.
    static void set_keymap(Keyboard& keyboard, xkb_keymap* keymap) {
        xkb_keymap_unref(keyboard.keymap);
        keyboard.keymap = keymap;
        char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        keyboard.keymap_text = text;
        std::free(text);
    }

    [[nodiscard]] std::string active_keymap(const Keyboard& keyboard) const {
        if (keyboard.keymap == nullptr) return "none";
        const char* name = xkb_keymap_layout_get_name(keyboard.keymap, keyboard.group);
        // xkbcommon gives null for a group the keymap does not have, or for a layout without a
        // name.
        return name != nullptr ? name : "error";
    }

    // What a keyboard's key or modifiers event does first: it becomes the
    // seat's keyboard, and its keymap goes to the focused window when it
    // is not the text that went last.
    void make_active(std::size_t index) {
        // Has to be worked out before active is overwritten on the next line.
        const bool switched = index != active;
        active = index;
        if (at_least(family, HyprFamily::V0_41)) main = index;
        const Keyboard& keyboard = keyboards[index];
        // Before 0.45 a switch of keyboards always resends the keymap.
        const bool resend = switched && !at_least(family, HyprFamily::V0_45);
        // With two keyboards of the same layout, a switch in family 0.45 stops here and the window
        // keeps its modifiers. In family 0.42 the same switch goes on and sends the keymap again.
        if (keyboard.keymap_text == client_keymap && !resend) return;
        client_keymap = keyboard.keymap_text;
        // The new state starts with no modifiers set. What was held is unknown to the window until
        // the next send_modifiers().
        if (client_state != nullptr) xkb_state_unref(client_state);
        if (client_map != nullptr) xkb_keymap_unref(client_map);
        client_map = xkb_keymap_new_from_string(context, client_keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS);
        client_state = client_map != nullptr ? xkb_state_new(client_map) : nullptr;
    }

    // The depressed and latched modifiers of every keyboard, as one mask.
    [[nodiscard]] std::uint32_t all_modifiers() const {
        std::uint32_t mask = 0;
        for (const Keyboard& keyboard : keyboards) {
            // A Shift held on one keyboard therefore also affects keys from another: masks 1 and 4
            // give 5. A destroyed keyboard drops out of the mask, which the window notices at the
            // next modifiers event.
            if (!keyboard.gone) mask |= keyboard.depressed | keyboard.latched;
        }
        return mask;
    }

    void send_modifiers(std::size_t index) {
        // Must come before the mask update, because it may replace client_state and the mask would
        // be lost with the old one. Callers store the new modifiers in the keyboard first, since
        // they are read from there.
        make_active(index);
        const Keyboard& keyboard = keyboards[index];
        if (client_state != nullptr) {
            // Modifiers are merged over the whole seat, but latched, locked and group come from
            // this keyboard alone. The group goes in as the locked layout, with the depressed and
            // latched layouts left at 0.
            xkb_state_update_mask(client_state, all_modifiers(), keyboard.latched, keyboard.locked, 0, 0,
                                  keyboard.group);
        }
    }

    [[nodiscard]] bool held_elsewhere(std::size_t index, std::uint32_t code) const {
        for (std::size_t other = 0; other < keyboards.size(); ++other) {
            // Keyboards marked gone are searched too. From 0.51 they keep their held codes, so a
            // key left down by a destroyed keyboard still blocks the same code on the others.
            if (other != index && keyboards[other].held.contains(code)) return true;
        }
        return false;
    }

    void send_key(std::size_t index, std::uint32_t code, bool pressed) {
        Keyboard& keyboard = keyboards[index];
        // Denied events end before make_active(), so a key from such a keyboard neither switches
        // the seat nor sends a keymap. Only keys are stopped; modifiers events do not pass through
        // here.
        if (keyboard.id != nullptr && deny_virtual) {
            keyboard.held.erase(code);
            return;
        }
        // From 0.51 a code held anywhere in the seat is not pressed again.
        if (pressed && at_least(family, HyprFamily::V0_51) && held_elsewhere(index, code)) return;
        // A press suppressed above is not recorded as held by this keyboard. Its later release is
        // not suppressed: it erases nothing and still makes the keyboard active.
        if (pressed) {
            keyboard.held.insert(code);
        } else {
            keyboard.held.erase(code);
        }
        // Runs for releases as well, so letting go of a key can also switch the seat's keyboard.
        make_active(index);
        if (!pressed || client_state == nullptr) return;
        // The key itself is not fed into client_state. Modifiers change only through modifiers
        // events, so pressing a Shift key without one leaves the following letters unshifted.
        ++received;
        if (is_modifier_code(code)) return;
        // XKB keycodes are evdev codes plus 8, so code 30 is looked up as 38.
        const xkb_keycode_t xkb_code = code + 8;
        // The result is negative when the keymap has no such modifier, hence the test for more
        // than 0 and not for non-zero.
        const bool control = xkb_state_mod_name_is_active(client_state, XKB_MOD_NAME_CTRL,
                                                          XKB_STATE_MODS_EFFECTIVE) > 0;
        if (control) {
            const bool shift = xkb_state_mod_name_is_active(client_state, XKB_MOD_NAME_SHIFT,
                                                            XKB_STATE_MODS_EFFECTIVE) > 0;
            std::array<char, 64> name{};
            // The key's own symbol, as shortcut matching reads it.
            const xkb_keysym_t sym = xkb_state_key_get_one_sym(client_state, xkb_code);
            // Lower-casing makes the chord name independent of Shift: with Control and Shift held,
            // the V key gives "Ctrl+Shift+v" and not "Ctrl+Shift+V".
            xkb_keysym_get_name(xkb_keysym_to_lower(sym), name.data(), name.size());
            chords.push_back(std::string(shift ? "Ctrl+Shift+" : "Ctrl+") + name.data());
            return;
        }
        std::array<char, 16> utf8{};
        xkb_state_key_get_utf8(client_state, xkb_code, utf8.data(), utf8.size());
        // The buffer is NUL-terminated and empty for a key that makes no text, so such a key
        // appends nothing.
        text += utf8.data();
        // Modifier presses and chords return before this point although they are counted, so the
        // threshold may already be passed, hence >=. With a threshold of 3 and Shift as the third
        // press, the change comes with the fourth press if that one is a text key. The text of the
        // triggering key has been added by then.
        if (focus_change && received >= focus_change->first) {
            window = focus_change->second;
            focus_change.reset();
        }
        if (reload_at && received >= *reload_at) {
            reload_at.reset();
            reload();
        }
    }

    // "hyprctl reload": keymaps from the configuration again.
    void reload() {
        for (Keyboard& keyboard : keyboards) {
            if (keyboard.gone) continue;
            // Physical keyboards go back to their own layout. From 0.42 on virtual ones match
            // neither branch and keep the keymap their client uploaded.
            if (keyboard.id == nullptr) {
                set_keymap(keyboard, compile_layout(keyboard.layout));
            } else if (!at_least(family, HyprFamily::V0_42)) {
                // Up to 0.41 a reload gives virtual keyboards the
                // configured layout too.
                set_keymap(keyboard, compile_layout(config_layout));
            }
        }
        // Forgetting the last text makes make_active() send the keymap even when the reload
        // produced the same one. The window gets a fresh state, without modifiers, as a result.
        client_keymap.clear();
        make_active(active);
    }

    std::size_t index_of(const void* id) const {
        for (std::size_t i = 0; i < keyboards.size(); ++i) {
            // Entries marked gone are skipped because the address of a freed resource can come
            // back as the id of a new keyboard.
            if (keyboards[i].id == id && !keyboards[i].gone) return i;
        }
        throw std::runtime_error("unknown virtual keyboard");
    }

    // The pid matters only from 0.51, where a client whose executable is "app" gets
    // "hl-virtual-keyboard-app", and its second keyboard "hl-virtual-keyboard-app-1". Names of
    // destroyed keyboards are free again.
    [[nodiscard]] std::string virtual_name(pid_t pid) const {
        std::string base = "cvirtualkeyboard";
        if (at_least(family, HyprFamily::V0_42)) base = "hl-virtual-keyboard";
        if (at_least(family, HyprFamily::V0_51)) base += "-" + process_name(pid);
        std::string name = base;
        for (int n = 1;; ++n) {
            const bool taken = std::any_of(keyboards.begin(), keyboards.end(), [&](const Keyboard& keyboard) {
                return !keyboard.gone && keyboard.name == name;
            });
            if (!taken) return name;
            name = base + "-" + std::to_string(n);
        }
    }
};

// Physical keyboards take the first indices in the order given, which physical_key() relies on.
// The final send_modifiers(0) does send a keymap although keyboard 0 is already active, because
// the window's keymap text is still empty. Without physical keyboards the window starts with no
// state at all.
HyprlandDouble::HyprlandDouble(HyprFamily family, std::vector<PhysicalKeyboard> keyboards, std::string config_layout)
    : family_(family), seat_(std::make_unique<Seat>()) {
    seat_->family = family;
    seat_->config_layout = std::move(config_layout);
    std::uint64_t address = 0x5581a0c0;
    for (const PhysicalKeyboard& physical : keyboards) {
        Seat::Keyboard keyboard;
        keyboard.name = physical.name;
        keyboard.layout = physical.layout;
        keyboard.no_active_layout = physical.no_active_layout;
        // The sum is assigned back before use, so the first keyboard gets 0x5581a1c0 and each
        // further one 0x100 more.
        keyboard.address = address += 0x100;
        Seat::set_keymap(keyboard, seat_->compile_layout(physical.layout));
        // xkbcommon returns an index while the seat stores masks, so index 1 becomes mask 2.
        if (physical.caps_lock) keyboard.locked = 1U << xkb_keymap_mod_get_index(keyboard.keymap, XKB_MOD_NAME_CAPS);
        if (physical.shift_held) {
            keyboard.depressed = 1U << xkb_keymap_mod_get_index(keyboard.keymap, XKB_MOD_NAME_SHIFT);
            // Keeps the held keys in line with the depressed mask. From 0.51 a virtual keyboard's
            // press of 42 is therefore suppressed.
            keyboard.held.insert(42);
        }
        seat_->keyboards.push_back(std::move(keyboard));
    }
    // The focused window entered with the first keyboard's keymap and
    // modifiers.
    if (!seat_->keyboards.empty()) seat_->send_modifiers(0);
}

// Defined here because unique_ptr needs the complete Seat type to delete it.
HyprlandDouble::~HyprlandDouble() = default;

std::chrono::milliseconds HyprlandDouble::request_wait() const {
    // select() for 5 ms up to 0.41.1, poll() for 5 s from 0.41.2; the
    // family of 0.41 is taken at its first releases.
    return at_least(family_, HyprFamily::V0_42) ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(5);
}

std::string HyprlandDouble::reply(const std::string& request) {
    std::lock_guard lock(mutex_);
    Seat& seat = *seat_;
    // Splits at the first slash: "j/activewindow" gives flags "j" and command "activewindow". A
    // request without a slash has no flags and is answered as unknown.
    const std::size_t slash = request.find('/');
    const std::string flags = slash == std::string::npos ? "" : request.substr(0, slash);
    const std::string command = slash == std::string::npos ? request : request.substr(slash + 1);
    const bool as_json = flags.find('j') != std::string::npos;
    if (!as_json) return "unknown request";
    if (command == "activewindow") {
        // No focused window is an empty object, not an error, so a client has to cope with every
        // field being absent.
        if (!seat.window) return "{}";
        const HyprWindow& w = *seat.window;
        json out = {{"address", w.address},
                    {"mapped", true},
                    {"hidden", false},
                    {"at", {0, 0}},
                    {"size", {1280, 720}},
                    {"workspace", {{"id", 1}, {"name", "1"}}},
                    {"floating", false},
                    {"monitor", 0},
                    {"class", w.window_class},
                    {"title", w.title},
                    {"initialClass", w.window_class},
                    {"initialTitle", w.title},
                    {"pid", w.pid},
                    {"xwayland", w.xwayland},
                    {"pinned", false}};
        // The type of "fullscreen" differs between families: a number from 0.42, a boolean before.
        if (at_least(family_, HyprFamily::V0_42)) {
            out["fullscreen"] = 0;
            out["fullscreenClient"] = 0;
        } else {
            out["fullscreen"] = false;
            out["fullscreenMode"] = 0;
            out["fakeFullscreen"] = false;
        }
        out["grouped"] = json::array();
        if (at_least(family_, HyprFamily::V0_41)) out["tags"] = json::array();
        out["swallowing"] = "0x0";
        out["focusHistoryID"] = 0;
        if (at_least(family_, HyprFamily::V0_45)) out["inhibitingIdle"] = false;
        if (at_least(family_, HyprFamily::V0_51)) out["xdgTag"] = "";
        if (at_least(family_, HyprFamily::V0_55)) {
            out["contentType"] = "none";
            out["stableId"] = "1a2b";
            out["visible"] = true;
            out["acceptsInput"] = true;
        }
        return out.dump(4);
    }
    if (command == "devices") {
        // Written field by field, as Hyprland's format strings do: a
        // keyboard without an active layout gets a bare `none` from 0.51.
        std::string keyboards;
        for (std::size_t i = 0; i < seat.keyboards.size(); ++i) {
            const Seat::Keyboard& k = seat.keyboards[i];
            if (k.gone) continue;
            // Tests the output so far and not the index, because skipped keyboards would otherwise
            // leave a stray comma.
            if (!keyboards.empty()) keyboards += ",";
            // A virtual keyboard reports the configured layout even after its client uploaded
            // another keymap; only "active_keymap" follows the upload.
            const std::string layout = k.id != nullptr ? seat.config_layout : k.layout;
            char address[32];
            std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(k.address));
            keyboards += "{\n    \"address\": \"" + std::string(address) + "\",\n";
            keyboards += "    \"name\": " + json(k.name).dump() + ",\n";
            keyboards += "    \"rules\": \"\",\n    \"model\": \"\",\n";
            keyboards += "    \"layout\": " + json(layout).dump() + ",\n";
            keyboards += "    \"variant\": \"\",\n    \"options\": \"\",\n";
            if (at_least(family_, HyprFamily::V0_51)) {
                keyboards += "    \"active_layout_index\": " +
                             (k.no_active_layout ? std::string("none") : std::to_string(k.group)) + ",\n";
            }
            keyboards += "    \"active_keymap\": " + json(seat.active_keymap(k)).dump() + ",\n";
            if (at_least(family_, HyprFamily::V0_45)) {
                // The bit position is looked up in the keyboard's own keymap, the one its locked
                // mask refers to.
                const bool caps = k.keymap != nullptr &&
                                  (k.locked & (1U << xkb_keymap_mod_get_index(k.keymap, XKB_MOD_NAME_CAPS))) != 0;
                keyboards += std::string("    \"capsLock\": ") + (caps ? "true" : "false") + ",\n";
                keyboards += "    \"numLock\": false,\n";
            }
            keyboards += std::string("    \"main\": ") + (i == seat.main ? "true" : "false") + "\n}";
        }
        return "{\n\"mice\": [],\n\"keyboards\": [" + keyboards + "],\n\"tablets\": [],\n\"touch\": [],\n\"switches\": []\n}\n";
    }
    if (command == "layers") {
        json levels = {{"0", json::array()}, {"1", json::array()}, {"2", json::array()}, {"3", json::array()}};
        return json{{"HEADLESS-1", {{"levels", levels}}}}.dump(4);
    }
    if (command == "locked") {
        // Older families answer as they do for any command they do not know, so a client cannot
        // tell from this whether the session is locked.
        if (!at_least(family_, HyprFamily::V0_41)) return "unknown request";
        return std::string("\n{\n    \"locked\": ") + (seat.locked_session ? "true" : "false") + "\n}\n";
    }
    return "unknown request";
}

// An empty optional means that nothing is focused. The recorded text and the window's XKB state
// are left as they are, so text from before and after the change runs together.
void HyprlandDouble::focus(std::optional<HyprWindow> window) {
    std::lock_guard lock(mutex_);
    seat_->window = std::move(window);
}

void HyprlandDouble::focus_after(std::size_t keys, HyprWindow window) {
    std::lock_guard lock(mutex_);
    // Counts from now: with 5 presses received and keys at 3, the change is due at 8. A later call
    // replaces one still pending.
    seat_->focus_change = {seat_->received + keys, std::move(window)};
}

void HyprlandDouble::lock_session() {
    std::lock_guard lock(mutex_);
    seat_->locked_session = true;
}

void HyprlandDouble::reload_after(std::size_t keys) {
    std::lock_guard lock(mutex_);
    // Counted like focus_after(), modifier presses included, and carried out inside send_key()
    // after the triggering key has been read.
    seat_->reload_at = seat_->received + keys;
}

void HyprlandDouble::deny_virtual_keyboards() {
    // The check works on families, so all of 0.45-0.50 is accepted.
    if (!at_least(family_, HyprFamily::V0_45)) throw std::logic_error("permissions came with 0.50");
    std::lock_guard lock(mutex_);
    seat_->deny_virtual = true;
}

// The index is the keyboard's position in the constructor's list and is not checked; code is an
// evdev code.
void HyprlandDouble::physical_key(std::size_t keyboard, std::uint32_t code, bool pressed) {
    std::lock_guard lock(mutex_);
    seat_->send_key(keyboard, code, pressed);
}

std::string HyprlandDouble::received_text() const {
    std::lock_guard lock(mutex_);
    return seat_->text;
}

std::vector<std::string> HyprlandDouble::received_chords() const {
    std::lock_guard lock(mutex_);
    return seat_->chords;
}

std::size_t HyprlandDouble::keys_received() const {
    std::lock_guard lock(mutex_);
    return seat_->received;
}

std::vector<std::uint32_t> HyprlandDouble::virtual_keys_held() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> held;
    for (const Seat::Keyboard& keyboard : seat_->keyboards) {
        // Includes destroyed keyboards on purpose: from 0.51 this shows the keys a client left
        // pressed when it went. A code held on two virtual keyboards appears twice.
        if (keyboard.id != nullptr) held.insert(held.end(), keyboard.held.begin(), keyboard.held.end());
    }
    return held;
}

std::uint32_t HyprlandDouble::window_modifiers() const {
    std::lock_guard lock(mutex_);
    if (seat_->client_state == nullptr) return 0;
    // Latched modifiers show up here too, because send_modifiers() merges them into the depressed
    // mask.
    return xkb_state_serialize_mods(seat_->client_state, XKB_STATE_MODS_DEPRESSED);
}

std::vector<std::string> HyprlandDouble::virtual_keyboard_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const Seat::Keyboard& keyboard : seat_->keyboards) {
        if (keyboard.id != nullptr && !keyboard.gone) names.push_back(keyboard.name);
    }
    return names;
}

void HyprlandDouble::created(const void* keyboard, pid_t client_pid) {
    std::lock_guard lock(mutex_);
    Seat& seat = *seat_;
    Seat::Keyboard made;
    made.id = keyboard;
    // The name is chosen before the keyboard joins the vector, so it is compared only with the
    // others.
    made.name = seat.virtual_name(client_pid);
    made.layout = seat.config_layout;
    // The vector never shrinks, so no two virtual keyboards get the same address, even after one
    // is destroyed.
    made.address = 0x5581b000 + 0x100 * seat.keyboards.size();
    // Until the client's keymap arrives, the configured layout.
    Seat::set_keymap(made, seat.compile_layout(seat.config_layout));
    seat.keyboards.push_back(std::move(made));
    // From 0.41 a new keyboard is the seat's at once, its keymap handed over.
    if (at_least(family_, HyprFamily::V0_41)) seat.make_active(seat.keyboards.size() - 1);
}

void HyprlandDouble::keymap(const void* keyboard, const std::string& text) {
    std::lock_guard lock(mutex_);
    Seat& seat = *seat_;
    Seat::Keyboard& target = seat.keyboards[seat.index_of(keyboard)];
    xkb_keymap* compiled =
        xkb_keymap_new_from_string(seat.context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // A keymap that does not compile is ignored and the keyboard keeps the one it had.
    if (compiled == nullptr) return;
    Seat::set_keymap(target, compiled);
    // A new keymap reaches the window only when its keyboard is the seat's.
    if (&target == &seat.keyboards[seat.active]) {
        // The index does not change, so this sends the keymap only if its text differs from what
        // the window last got. On a keyboard that is not active, the upload waits for that
        // keyboard's next key or modifiers event.
        seat.make_active(seat.active);
    }
}

void HyprlandDouble::key(const void* keyboard, std::uint32_t code, bool pressed) {
    std::lock_guard lock(mutex_);
    seat_->send_key(seat_->index_of(keyboard), code, pressed);
}

void HyprlandDouble::modifiers(const void* keyboard, std::uint32_t depressed, std::uint32_t latched,
                               std::uint32_t locked, std::uint32_t group) {
    std::lock_guard lock(mutex_);
    Seat& seat = *seat_;
    const std::size_t index = seat.index_of(keyboard);
    Seat::Keyboard& target = seat.keyboards[index];
    // A new virtual keyboard starts with all four values at 0, so a first event of zeros ends here
    // and does not make it the seat's keyboard.
    if (target.depressed == depressed && target.latched == latched && target.locked == locked &&
        target.group == group) {
        return;  // an unchanged state emits nothing
    }
    // Stored before send_modifiers(), which reads the values back from the keyboard.
    target.depressed = depressed;
    target.latched = latched;
    target.locked = locked;
    target.group = group;
    seat.send_modifiers(index);
}

void HyprlandDouble::destroyed(const void* keyboard) {
    std::lock_guard lock(mutex_);
    Seat& seat = *seat_;
    const std::size_t index = seat.index_of(keyboard);
    Seat::Keyboard& target = seat.keyboards[index];
    // No modifiers event follows in any release: what the window last got
    // stays in force.
    target.gone = true;
    // Up to 0.50 its keys are released; from 0.51 they stay pressed in the seat.
    if (!at_least(family_, HyprFamily::V0_51)) target.held.clear();
    // The last keyboard left becomes the seat's.
    for (std::size_t i = seat.keyboards.size(); i-- > 0;) {
        // Searches from the end: with keyboards 0 and 1 physical and 2 destroyed, keyboard 1
        // becomes active even if 0 was used before. If none is left, active keeps its old index.
        // Before 0.41 the destroyed keyboard may stay the active one until another sends an event.
        if (!seat.keyboards[i].gone) {
            if (at_least(family_, HyprFamily::V0_41)) seat.make_active(i);
            break;
        }
    }
}

}  // namespace quillet::testing
