/*
 * Opens a private connection to a Wayland compositor, sets up a virtual keyboard on it and sends
 * key presses and releases. `WaylandKeyboard::connect` works in strict stages, separated by round
 * trips: find the socket and check its peer, collect the globals, bind seat and manager, check the
 * seat, create the keyboard, upload the keymap. The listener callbacks write what the compositor
 * announces into the heap-held `RegistryState`, and `usable` reads it before keys are sent. Key
 * events pass through `send_key_event`, which records held keys and modifiers so that the
 * destructor can release them before the connection closes.
 */
#include "wayland_keyboard.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "environment.hpp"
#include "log.hpp"
#include "session_sockets.hpp"
#include "peer_socket.hpp"
#include "secret_buffer.hpp"
#include "fd_io.hpp"

namespace quillet {

namespace {

// Version 5 is the first in which wl_seat has the release request that `SeatRelease` sends.
constexpr std::uint32_t kSeatVersion = 5;
constexpr std::uint32_t kManagerVersion = 1;
// These are request opcodes: a request's position within its interface in the protocol, counted
// from 0.
constexpr std::uint32_t kDisplayGetRegistry = 1;
constexpr std::uint32_t kRegistryBind = 0;
constexpr std::uint32_t kSeatRelease = 3;

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("quillet::wayland_keyboard");
    return instance;
}

// The pointer must be the `RegistryState` that `connect` registered with both listeners; the cast
// cannot check it.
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
        // Counted before the version test, so a seat too old to bind still makes the session
        // ambiguous: one seat of version 4 and one of version 7 give a count of 2, and `connect`
        // gives up.
        ++state.seat_count;
        if (version >= kSeatVersion) state.seat = name;
    }
}

// Removal arrives by name only, so it is compared with both remembered names; an empty optional
// matches none. Once either is reset, `usable` is false and no further key is accepted.
void on_global_remove(void* data, wl_registry* /*registry*/, std::uint32_t name) {
    auto& state = state_of(data);
    if (state.seat == name) {
        state.seat.reset();
        state.keyboard = false;
    }
    if (state.manager == name) state.manager.reset();
}

void on_capabilities(void* data, wl_seat* /*seat*/, std::uint32_t capabilities) {
    // Each event carries the full set of capabilities, so the flag is overwritten and can go back
    // to false when the seat loses its keyboard.
    state_of(data).keyboard = (capabilities & kSeatCapabilityKeyboard) != 0;
}

void on_seat_name(void* data, wl_seat* /*seat*/, const char* name) {
    state_of(data).seat_name = name != nullptr ? name : "";
}

// The socket path from WAYLAND_DISPLAY and XDG_RUNTIME_DIR.
std::optional<std::string> display_socket_path() {
    const std::optional<std::string> display = env_bytes("WAYLAND_DISPLAY");
    if (!display) return std::nullopt;
    const std::string_view name(*display);
    // An absolute path is taken as it stands, without the runtime directory.
    if (name.starts_with('/')) return std::string(name);
    // Anything else must be a single file name, so that the result stays directly inside the
    // runtime directory: "wayland-1" passes, "../wayland-1" does not.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    auto path = runtime_dir_path(name);
    if (!path) return std::nullopt;
    return std::move(*path);
}

// Overwrites the memory file's bytes with zeros when the upload is over.
class WipedMemoryFile {
public:
    // Borrows the descriptor: it must still be open when the destructor runs.
    WipedMemoryFile(int fd, std::size_t size) noexcept : fd_(fd), size_(size) {}
    WipedMemoryFile(const WipedMemoryFile&) = delete;
    WipedMemoryFile& operator=(const WipedMemoryFile&) = delete;
    ~WipedMemoryFile() {
        std::array<std::uint8_t, 4096> zeros{};
        // Writes in blocks of at most 4096 bytes and advances by what was really written: 10000
        // bytes take 4096, 4096 and 1808 when no write falls short.
        for (std::size_t at = 0; at < size_;) {
            const std::size_t chunk = std::min(zeros.size(), size_ - at);
            const ssize_t written = ::pwrite(fd_, zeros.data(), chunk, static_cast<off_t>(at));
            if (written <= 0) return;
            at += static_cast<std::size_t>(written);
        }
    }

private:
    int fd_;
    std::size_t size_;
};

std::string registry_name_text(const std::optional<std::uint32_t>& name) {
    return name ? std::to_string(*name) : std::string("none");
}

}  // namespace

// The entries are matched to the protocol's events by position, so their order must not change.
const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};
const wl_seat_listener SEAT_LISTENER = {on_capabilities, on_seat_name};

void WaylandKeyboard::DisplayDisconnect::operator()(wl_display* display) const noexcept {
    wl_display_disconnect(display);
}

void WaylandKeyboard::ProxyDestroy::operator()(wl_proxy* proxy) const noexcept {
    wl_proxy_destroy(proxy);
}

void WaylandKeyboard::SeatRelease::operator()(wl_proxy* proxy) const noexcept {
    // The destroy flag sends the request and frees the proxy in one step, so the proxy must not be
    // destroyed again afterwards.
    wl_proxy_marshal_flags(proxy, kSeatRelease, nullptr, wl_proxy_get_version(proxy),
                           WL_MARSHAL_FLAG_DESTROY);
}

void WaylandKeyboard::KeyboardDestroy::operator()(wl_proxy* proxy) const noexcept {
    wl_proxy_marshal_flags(proxy, wire::kKeyboardDestroy, nullptr, wl_proxy_get_version(proxy),
                           WL_MARSHAL_FLAG_DESTROY);
}

std::optional<WaylandKeyboard> WaylandKeyboard::connect(pid_t compositor_pid, SeatCheck seat_check,
                                                        FocusGetter focus_getter,
                                                        std::span<const std::uint8_t> keymap) {
    const auto log = logger();

    const auto path = display_socket_path();
    if (!path) return std::nullopt;
    UniqueFd socket = peer_socket::connect_unix(*path);
    if (!socket.valid()) return std::nullopt;
    const auto peer = peer_socket::peer_pid(socket.get());
    // Checked before libwayland gets the socket, so no protocol message goes to a process other
    // than the expected compositor.
    if (!peer || *peer != compositor_pid) return std::nullopt;

    // Each early return below destroys this object, which tears down just what has been created so
    // far; `release_held` does nothing while there is no virtual keyboard.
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
    // The compositor announces its globals in answer to the registry request, so `on_global` has
    // run for those present once this returns.
    if (wl_display_roundtrip(display) < 0) return std::nullopt;

    if (state.seat_count != 1) {
        log->debug("WaylandKeyboard::connect: seat_count={}", state.seat_count);
        return std::nullopt;
    }
    log->debug("WaylandKeyboard::connect: registry ready, seat={}, manager={}",
               registry_name_text(state.seat), registry_name_text(state.manager));
    if (!state.seat || !state.manager) return std::nullopt;

    // The bind request does not fix the new object's type, so interface name and version travel as
    // arguments; the final null holds the place of the new object's id.
    keyboard.seat_.reset(wl_proxy_marshal_flags(keyboard.registry_.get(), kRegistryBind, &wl_seat_interface,
                                                kSeatVersion, 0, *state.seat, wl_seat_interface.name,
                                                kSeatVersion, nullptr));
    keyboard.manager_.reset(wl_proxy_marshal_flags(keyboard.registry_.get(), kRegistryBind, &wire::MANAGER,
                                                   kManagerVersion, 0, *state.manager, wire::MANAGER.name,
                                                   kManagerVersion, nullptr));
    // The listener must be attached before the round trip, which delivers the seat's capabilities
    // and name to it.
    if (!keyboard.seat_ || !keyboard.manager_ ||
        wl_proxy_add_listener(
            keyboard.seat_.get(),
            reinterpret_cast<void (**)(void)>(const_cast<wl_seat_listener*>(&SEAT_LISTENER)), &state) != 0 ||
        wl_display_roundtrip(display) < 0) {
        log->debug("WaylandKeyboard::connect: seat bind/roundtrip failed");
        return std::nullopt;
    }

    // An empty `seat_check` counts as a refusal. The name is complete only after the round trip
    // above.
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

    // Declared outside the branch because `text` points into it until the upload is done.
    std::optional<std::string> us;
    if (keymap.empty()) {
        us = us_keymap();
        if (!us) return std::nullopt;
    }
    const std::span<const std::uint8_t> text =
        us ? std::span(reinterpret_cast<const std::uint8_t*>(us->c_str()), us->size() + 1)  // with its NUL
           : keymap;
    // A secret's keymap names its characters: the memory file is sealed
    // against resizing while the compositor maps it, and wiped once the
    // compositor has read it.
    UniqueFd memory(::memfd_create("quillet-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory.valid()) return std::nullopt;
    // Declared after `memory`, so it is destroyed first and wipes while the descriptor is open, on
    // the failing returns too.
    const WipedMemoryFile wiped(memory.get(), text.size());
    // The bytes go in before the seals, since the growth seal would block writing to the still
    // empty file. Writing itself stays unsealed, because the wipe needs it.
    if (!write_all(memory.get(), text) ||
        ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return std::nullopt;
    }
    wl_proxy_marshal_flags(keyboard.keyboard_.get(), wire::kKeyboardKeymap, nullptr,
                           wl_proxy_get_version(keyboard.keyboard_.get()), 0, wire::kKeymapFormatXkbV1,
                           memory.get(), static_cast<std::uint32_t>(text.size()));
    // Waits until the compositor has handled the keymap before `wiped` overwrites it. The round
    // trip may also have brought a seat or manager removal, hence the second look at `usable`.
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

// Runs for moved-from objects as well. Their proxies are null, so nothing is sent, but their
// `held_` is still a copy of the bits and has to be wiped too.
WaylandKeyboard::~WaylandKeyboard() {
    release_held();
    explicit_bzero(static_cast<void*>(&held_), sizeof(held_));
}

void WaylandKeyboard::release_held() noexcept {
    if (!keyboard_ || !display_) return;
    bool sent = false;
    // Goes by ascending code, not by order of pressing: with Ctrl (29) and V (47) held, Ctrl is
    // released first. `send_key_event` clears each bit and the matching modifier on the way.
    for (std::uint32_t code = 0; code < held_.size(); ++code) {
        if (!held_.test(code)) continue;
        send_key_event(code, false);
        sent = true;
    }
    if (modifiers_ != 0) {
        modifiers_ = 0;
        wl_proxy* vk = keyboard_.get();
        wl_proxy_marshal_flags(vk, wire::kKeyboardModifiers, nullptr, wl_proxy_get_version(vk), 0, modifiers_,
                               std::uint32_t{0}, std::uint32_t{0}, std::uint32_t{0});
        sent = true;
    }
    // A compositor drops what a client sent just before it hung up: the
    // round trip makes sure the releases were taken.
    if (sent) static_cast<void>(wl_display_roundtrip(display_.get()));
}

// The state pointer is tested first because a moved-from keyboard has none.
bool WaylandKeyboard::usable() const {
    return state_ && state_->seat && state_->manager && state_->keyboard && seat_ok_ && keyboard_;
}

// Queues the requests without waiting for the compositor; `roundtrip` does that. The caller must
// have made sure that `keyboard_` is set.
void WaylandKeyboard::send_key_event(std::uint32_t code, bool pressed) {
    wl_proxy* vk = keyboard_.get();
    wl_proxy_marshal_flags(vk, wire::kKeyboardKey, nullptr, wl_proxy_get_version(vk), 0, std::uint32_t{0},
                           code, pressed ? std::uint32_t{1} : std::uint32_t{0});
    // `bitset::set` throws for a position out of range, so codes from 256 on are sent but not
    // recorded, and `release_held` does not know them.
    if (code < held_.size()) held_.set(code, pressed);
    std::uint32_t bit = 0;
    if (code == kKeyLeftShift) bit = kModShift;
    if (code == kKeyLeftCtrl) bit = kModControl;
    if (bit == 0) return;
    // Pressing Shift gives 0 | 1 = 1, then Ctrl 1 | 4 = 5, and releasing Shift 5 & ~1 = 4. The
    // whole mask is sent after the key event each time, with latched, locked and group left at 0.
    modifiers_ = pressed ? (modifiers_ | bit) : (modifiers_ & ~bit);
    wl_proxy_marshal_flags(vk, wire::kKeyboardModifiers, nullptr, wl_proxy_get_version(vk), 0, modifiers_,
                           std::uint32_t{0}, std::uint32_t{0}, std::uint32_t{0});
}

// False does not prove that nothing was sent: the event may have gone out before the round trip
// failed, and the key stays recorded as pressed.
bool WaylandKeyboard::key(std::uint32_t code, bool pressed) {
    if (!usable()) return false;
    send_key_event(code, pressed);
    return roundtrip();
}

bool WaylandKeyboard::send_events(std::span<const Event> events) {
    for (const Event& event : events) {
        // The state changes only when a round trip dispatches events, and none happens in this
        // loop, so a batch is queued whole or not at all. An empty batch succeeds even on an
        // unusable keyboard.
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

}  // namespace quillet
