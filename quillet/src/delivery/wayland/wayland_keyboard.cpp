#include "wayland_keyboard.hpp"

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.hpp"
#include "peer_socket.hpp"
#include "secret_buffer.hpp"

namespace quillet {

namespace wire {

namespace {
// Requests without object arguments still get a types table, as libwayland's
// own descriptions do; every entry is null.
const wl_interface* kNoTypes[4] = {nullptr, nullptr, nullptr, nullptr};
}  // namespace

const wl_interface* CREATE_TYPES[2] = {&wl_seat_interface, &VK_INTERFACE};

const wl_message CREATE = {"create_virtual_keyboard", "on", CREATE_TYPES};

const wl_interface MANAGER = {"zwp_virtual_keyboard_manager_v1", 1, 1, &CREATE, 0, nullptr};

const wl_message KEYBOARD[4] = {
    {"keymap", "uhu", kNoTypes},
    {"key", "uuu", kNoTypes},
    {"modifiers", "uuuu", kNoTypes},
    {"destroy", "", kNoTypes},
};

const wl_interface VK_INTERFACE = {"zwp_virtual_keyboard_v1", 1, 4, KEYBOARD, 0, nullptr};

}  // namespace wire

namespace {

constexpr std::uint32_t kSeatCapabilityKeyboard = 2;
constexpr std::uint32_t kSeatVersion = 5;
constexpr std::uint32_t kManagerVersion = 1;
constexpr std::uint32_t kDisplayGetRegistry = 1;
constexpr std::uint32_t kRegistryBind = 0;
constexpr std::uint32_t kSeatRelease = 3;

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("quillet::wayland_keyboard");
    return instance;
}

RegistryState& state_of(void* data) {
    return *static_cast<RegistryState*>(data);
}

void on_global(void* data, wl_registry* /*registry*/, std::uint32_t name, const char* interface,
               std::uint32_t version) {
    auto& state = state_of(data);
    const std::string_view iface(interface != nullptr ? interface : "");
    if (iface == "zwp_virtual_keyboard_manager_v1") {
        if (version != 0) state.manager = name;
    } else if (iface == "wl_seat") {
        ++state.seat_count;
        if (version >= kSeatVersion) state.seat = name;
    }
}

void on_global_remove(void* data, wl_registry* /*registry*/, std::uint32_t name) {
    auto& state = state_of(data);
    if (state.seat == name) {
        state.seat.reset();
        state.keyboard = false;
    }
    if (state.manager == name) state.manager.reset();
}

void on_capabilities(void* data, wl_seat* /*seat*/, std::uint32_t capabilities) {
    state_of(data).keyboard = (capabilities & kSeatCapabilityKeyboard) != 0;
}

void on_seat_name(void* data, wl_seat* /*seat*/, const char* name) {
    state_of(data).seat_name = name != nullptr ? name : "";
}

// The socket path from WAYLAND_DISPLAY and XDG_RUNTIME_DIR.
std::optional<std::string> display_socket_path() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr) return std::nullopt;
    const std::string_view name(display);
    if (name.starts_with('/')) return std::string(name);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
    std::string path(runtime);
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

std::string registry_name_text(const std::optional<std::uint32_t>& name) {
    return name ? std::to_string(*name) : std::string("none");
}

struct XkbContextFree {
    void operator()(xkb_context* p) const noexcept { xkb_context_unref(p); }
};
struct XkbKeymapFree {
    void operator()(xkb_keymap* p) const noexcept { xkb_keymap_unref(p); }
};
struct XkbStateFree {
    void operator()(xkb_state* p) const noexcept { xkb_state_unref(p); }
};
struct CFree {
    void operator()(char* p) const noexcept { std::free(p); }
};

class KeysWipe {
public:
    explicit KeysWipe(std::vector<Key>& keys) noexcept : keys_(keys) {}
    KeysWipe(const KeysWipe&) = delete;
    KeysWipe& operator=(const KeysWipe&) = delete;
    ~KeysWipe() { wipe_keys(keys_); }

private:
    std::vector<Key>& keys_;
};

bool write_file(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

bool is_want(const std::optional<Focus>& focus, std::string_view want) {
    return focus->window.has_value() && *focus->window == want;
}

}  // namespace

WipeOnReturn::~WipeOnReturn() {
    wipe_bytes(bytes_);
}

const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};
const wl_seat_listener SEAT_LISTENER = {on_capabilities, on_seat_name};

// ---- mapping and keymap ----------------------------------------------------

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
    std::unique_ptr<xkb_context, XkbContextFree> context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!context) return std::nullopt;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    std::unique_ptr<xkb_keymap, XkbKeymapFree> keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return std::nullopt;
    if (xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT) != 0 ||
        xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL) != 2) {
        return std::nullopt;
    }
    std::unique_ptr<xkb_state, XkbStateFree> state(xkb_state_new(keymap.get()));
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
    std::unique_ptr<char, CFree> serialised(
        xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
    if (!serialised) return std::nullopt;
    std::string text(serialised.get());
    if (!peer_socket::valid_utf8(text)) return std::nullopt;
    return text;
}

// ---- the keyboard ------------------------------------------------------------

void WaylandKeyboard::DisplayDisconnect::operator()(wl_display* display) const noexcept {
    wl_display_disconnect(display);
}

void WaylandKeyboard::ProxyDestroy::operator()(wl_proxy* proxy) const noexcept {
    wl_proxy_destroy(proxy);
}

void WaylandKeyboard::SeatRelease::operator()(wl_proxy* proxy) const noexcept {
    wl_proxy_marshal_flags(proxy, kSeatRelease, nullptr, wl_proxy_get_version(proxy),
                           WL_MARSHAL_FLAG_DESTROY);
}

void WaylandKeyboard::KeyboardDestroy::operator()(wl_proxy* proxy) const noexcept {
    wl_proxy_marshal_flags(proxy, wire::kKeyboardDestroy, nullptr, wl_proxy_get_version(proxy),
                           WL_MARSHAL_FLAG_DESTROY);
}

std::optional<WaylandKeyboard> WaylandKeyboard::connect(pid_t compositor_pid, SeatCheck seat_check,
                                                        FocusGetter focus_getter) {
    const auto log = logger();

    const auto path = display_socket_path();
    if (!path) return std::nullopt;
    UniqueFd socket = peer_socket::connect_unix(*path);
    if (!socket.valid()) return std::nullopt;
    const auto peer = peer_socket::peer_pid(socket.get());
    if (!peer || *peer != compositor_pid) return std::nullopt;

    WaylandKeyboard keyboard;
    // libwayland owns the descriptor from here on, also when it fails.
    keyboard.display_.reset(wl_display_connect_to_fd(socket.release()));
    if (!keyboard.display_) {
        log->debug("WaylandKeyboard::connect: wl_display_connect_to_fd failed");
        return std::nullopt;
    }
    log->debug("WaylandKeyboard::connect: display connected");
    wl_display* display = keyboard.display_.get();

    keyboard.state_ = std::make_unique<RegistryState>();
    RegistryState& state = *keyboard.state_;
    auto* display_proxy = reinterpret_cast<wl_proxy*>(display);
    keyboard.registry_.reset(wl_proxy_marshal_flags(display_proxy, kDisplayGetRegistry,
                                                    &wl_registry_interface,
                                                    wl_proxy_get_version(display_proxy), 0, nullptr));
    if (!keyboard.registry_) return std::nullopt;
    if (wl_proxy_add_listener(
            keyboard.registry_.get(),
            reinterpret_cast<void (**)(void)>(const_cast<wl_registry_listener*>(&REGISTRY_LISTENER)),
            &state) != 0) {
        return std::nullopt;
    }
    if (wl_display_roundtrip(display) < 0) return std::nullopt;

    if (state.seat_count != 1) {
        log->debug("WaylandKeyboard::connect: seat_count={}", state.seat_count);
        return std::nullopt;
    }
    log->debug("WaylandKeyboard::connect: registry ready, seat={}, manager={}",
               registry_name_text(state.seat), registry_name_text(state.manager));
    if (!state.seat || !state.manager) return std::nullopt;

    keyboard.seat_.reset(wl_proxy_marshal_flags(keyboard.registry_.get(), kRegistryBind, &wl_seat_interface,
                                                kSeatVersion, 0, *state.seat, wl_seat_interface.name,
                                                kSeatVersion, nullptr));
    keyboard.manager_.reset(wl_proxy_marshal_flags(keyboard.registry_.get(), kRegistryBind, &wire::MANAGER,
                                                   kManagerVersion, 0, *state.manager, wire::MANAGER.name,
                                                   kManagerVersion, nullptr));
    if (!keyboard.seat_ || !keyboard.manager_ ||
        wl_proxy_add_listener(
            keyboard.seat_.get(),
            reinterpret_cast<void (**)(void)>(const_cast<wl_seat_listener*>(&SEAT_LISTENER)), &state) != 0 ||
        wl_display_roundtrip(display) < 0) {
        log->debug("WaylandKeyboard::connect: seat bind/roundtrip failed");
        return std::nullopt;
    }

    keyboard.seat_ok_ = seat_check && seat_check(state.seat_name);
    seat_check = nullptr;
    if (!keyboard.seat_ok_ || !state.keyboard) {
        log->debug("WaylandKeyboard::connect: seat rejected (seat_ok={}, keyboard={})", keyboard.seat_ok_,
                   state.keyboard);
        return std::nullopt;
    }
    log->debug("WaylandKeyboard::connect: seat validated (seat_ok={}, keyboard={})", keyboard.seat_ok_,
               state.keyboard);

    keyboard.keyboard_.reset(wl_proxy_marshal_flags(
        keyboard.manager_.get(), wire::kManagerCreate, &wire::VK_INTERFACE,
        wl_proxy_get_version(keyboard.manager_.get()), 0, keyboard.seat_.get(), nullptr));
    if (!keyboard.keyboard_) {
        log->debug("WaylandKeyboard::connect: zwp_virtual_keyboard_v1 creation failed");
        return std::nullopt;
    }
    log->debug("WaylandKeyboard::connect: virtual keyboard created");

    const auto keymap = us_keymap();
    if (!keymap) return std::nullopt;
    UniqueFd memory(::memfd_create("quillet-keymap", MFD_CLOEXEC));
    if (!memory.valid()) return std::nullopt;
    const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(keymap->c_str()),
                                             keymap->size() + 1);  // with its NUL
    if (!write_file(memory.get(), text)) return std::nullopt;
    wl_proxy_marshal_flags(keyboard.keyboard_.get(), wire::kKeyboardKeymap, nullptr,
                           wl_proxy_get_version(keyboard.keyboard_.get()), 0, wire::kKeymapFormatXkbV1,
                           memory.get(), static_cast<std::uint32_t>(text.size()));
    const bool round_trip_ok = wl_display_roundtrip(display) >= 0;
    if (!round_trip_ok || !keyboard.usable()) {
        log->debug("WaylandKeyboard::connect: post-keymap roundtrip failed (seat_ok={}, keyboard={})",
                   keyboard.seat_ok_, state.keyboard);
        return std::nullopt;
    }
    log->debug("WaylandKeyboard::connect: keymap uploaded, connect ok");
    keyboard.focus_getter_ = std::move(focus_getter);
    keyboard.modifiers_ = 0;
    return keyboard;
}

bool WaylandKeyboard::usable() const {
    return state_ && state_->seat && state_->manager && state_->keyboard && seat_ok_ && keyboard_;
}

void WaylandKeyboard::send_key_event(std::uint32_t code, bool pressed) {
    wl_proxy* vk = keyboard_.get();
    wl_proxy_marshal_flags(vk, wire::kKeyboardKey, nullptr, wl_proxy_get_version(vk), 0, std::uint32_t{0},
                           code, pressed ? std::uint32_t{1} : std::uint32_t{0});
    std::uint32_t bit = 0;
    if (code == kKeyLeftShift) bit = kModShift;
    if (code == kKeyLeftCtrl) bit = kModControl;
    if (bit == 0) return;
    modifiers_ = pressed ? (modifiers_ | bit) : (modifiers_ & ~bit);
    wl_proxy_marshal_flags(vk, wire::kKeyboardModifiers, nullptr, wl_proxy_get_version(vk), 0, modifiers_,
                           std::uint32_t{0}, std::uint32_t{0}, std::uint32_t{0});
}

bool WaylandKeyboard::key(std::uint32_t code, bool pressed) {
    if (!usable()) return false;
    send_key_event(code, pressed);
    return roundtrip();
}

bool WaylandKeyboard::send_events(std::span<const Event> events) {
    for (const Event& event : events) {
        if (!usable()) return false;
        send_key_event(event.code, event.pressed);
    }
    return true;
}

bool WaylandKeyboard::roundtrip() {
    return display_ && wl_display_roundtrip(display_.get()) >= 0;
}

std::optional<Focus> WaylandKeyboard::focus() {
    if (!focus_getter_) return std::nullopt;
    return focus_getter_();
}

// ---- typing and pasting --------------------------------------------------------

DeliveryOutcome send_with(KeySink& sink, std::string_view want, std::span<std::uint8_t> secret) {
    const WipeOnReturn wipe(secret);
    const auto log = logger();
    if (secret.empty()) return DeliveryOutcome::NotDelivered;
    auto keys = map_password(secret);
    if (!keys) return DeliveryOutcome::NotDelivered;
    const KeysWipe keys_wipe(*keys);

    const auto before = sink.focus();
    if (!before) return DeliveryOutcome::NotDelivered;
    if (!is_want(before, want)) {
        log->debug("send_keys: focus lost before typing (want {})", want);
        return DeliveryOutcome::NotDelivered;
    }
    log->debug("send_keys: typing {} keys into {}", keys->size(), want);

    bool typed = false;
    for (const Key& key : *keys) {
        const auto lost = typed ? DeliveryOutcome::Unverified : DeliveryOutcome::NotDelivered;
        const auto now = sink.focus();
        if (!now) return lost;
        if (!is_want(now, want)) {
            log->debug("send_keys: focus lost mid-typing (want {})", want);
            return lost;
        }
        // Whatever happened, leave no key of this character held down.
        const auto clean_up = [&sink, &key] {
            sink.key(key.code, false);
            if (key.shift) sink.key(kKeyLeftShift, false);
            return DeliveryOutcome::Unverified;
        };
        if (!sink.seat_ok()) return clean_up();
        std::array<KeySink::Event, 4> batch{};
        std::size_t count = 0;
        if (key.shift) batch[count++] = {kKeyLeftShift, true};
        batch[count++] = {key.code, true};
        batch[count++] = {key.code, false};
        if (key.shift) batch[count++] = {kKeyLeftShift, false};
        const bool sent = sink.send_events(std::span(batch.data(), count));
        explicit_bzero(batch.data(), sizeof(batch));
        if (!sent || !sink.roundtrip()) return clean_up();
        typed = true;
    }
    log->debug("send_keys: done");
    return DeliveryOutcome::Delivered;
}

DeliveryOutcome paste_core(KeySink& sink, Clipboard& clipboard, std::string_view want, bool with_shift,
                           std::span<std::uint8_t> secret) {
    const WipeOnReturn wipe(secret);
    const auto log = logger();
    if (secret.empty()) return DeliveryOutcome::NotDelivered;
    if (clipboard.copy(secret)) {
        clipboard.clear();
        return DeliveryOutcome::Unverified;
    }
    const auto first = sink.focus();
    if (!first) return DeliveryOutcome::Unverified;
    if (!is_want(first, want)) {
        log->debug("paste_core: focus lost after copy");
        return DeliveryOutcome::Unverified;
    }
    const auto second = sink.focus();
    if (!second) return DeliveryOutcome::Unverified;
    if (!is_want(second, want)) {
        log->debug("send_paste: focus lost before shortcut");
        return DeliveryOutcome::Unverified;
    }

    bool ok = sink.key(kKeyLeftCtrl, true);
    if (with_shift) {
        if (!sink.seat_present()) return DeliveryOutcome::Unverified;
        ok = sink.key(kKeyLeftShift, true) && ok;
    }
    if (ok) {
        ok = sink.key(kKeyV, true);
        if (ok) ok = sink.key(kKeyV, false);
    }
    if (with_shift) {
        if (!sink.seat_present()) return DeliveryOutcome::Unverified;
        ok = sink.key(kKeyLeftShift, false) && ok;
    }
    ok = sink.key(kKeyLeftCtrl, false) && ok;
    if (!ok) return DeliveryOutcome::Unverified;
    clipboard.clear();
    return DeliveryOutcome::Delivered;
}

}  // namespace quillet
