// The virtual keyboard: keys sent into the focused window of a Wayland
// compositor through zwp_virtual_keyboard_v1.
//
// A `WaylandKeyboard` is one short-lived connection to the compositor whose
// process the backend checked over IPC (the display socket's peer must be
// that process), with a virtual keyboard carrying a fixed, verified US
// keymap (us_keymap.hpp). The typing and paste algorithms that drive it are
// in keyboard_typing.hpp, written against `KeySink`.
#pragma once

#include <sys/types.h>
#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery_types.hpp"
#include "keyboard_typing.hpp"
#include "secret_buffer.hpp"
#include "us_keymap.hpp"
#include "wayland_protocol.hpp"

namespace quillet {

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

class WaylandKeyboard final : public KeySink {
public:
    // Connects to the display named by WAYLAND_DISPLAY (and XDG_RUNTIME_DIR)
    // if its peer is `compositor_pid`, binds the one wl_seat and the virtual
    // keyboard manager, checks the seat, creates the keyboard and uploads
    // `keymap` (XKB text with its NUL, as `map_for_typing` makes it; empty:
    // the US keymap). nullopt on any failure.
    [[nodiscard]] static std::optional<WaylandKeyboard> connect(pid_t compositor_pid, SeatCheck seat_check,
                                                  FocusGetter focus_getter,
                                                  std::span<const std::uint8_t> keymap = {});

    WaylandKeyboard(WaylandKeyboard&&) noexcept = default;
    // Assignment would tear down the old connection out of the drop order.
    WaylandKeyboard& operator=(WaylandKeyboard&&) = delete;
    WaylandKeyboard(const WaylandKeyboard&) = delete;
    WaylandKeyboard& operator=(const WaylandKeyboard&) = delete;
    // Releases every key and modifier still held (a compositor may keep
    // them held after the keyboard is gone), then tears down.
    ~WaylandKeyboard() override;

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
    void release_held() noexcept;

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
    // Key codes pressed and not yet released (they tell a secret's keys).
    std::bitset<256> held_;
    bool seat_ok_ = false;
};

}  // namespace quillet
