// A compositor double living in the test process: a small Wayland server
// (libwayland-server) offering wl_seat and zwp_virtual_keyboard_manager_v1
// that records every request, plus i3-ipc and Hyprland request sockets whose
// replies the test scripts. Everything runs on one server thread; the
// sockets are real Unix sockets in a private directory, so the peer checks
// of the code under test see this process (or, on request, a child that
// made the listening socket).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet::testing {

class CompositorDouble;

// Sees every virtual keyboard's requests, on the server thread, in order.
// `keyboard` tells the keyboards apart; `client_pid` is the creator's.
class KeyboardObserver {
public:
    virtual ~KeyboardObserver() = default;
    virtual void created(const void* keyboard, pid_t client_pid) = 0;
    virtual void keymap(const void* keyboard, const std::string& text) = 0;
    virtual void key(const void* keyboard, std::uint32_t code, bool pressed) = 0;
    virtual void modifiers(const void* keyboard, std::uint32_t depressed, std::uint32_t latched,
                           std::uint32_t locked, std::uint32_t group) = 0;
    // On the destroy request or when the client goes.
    virtual void destroyed(const void* keyboard) = 0;
};

struct WaylandScript {
    int seat_count = 1;
    std::uint32_t seat_version = 8;
    bool offer_manager = true;
    std::string seat_name = "seat0";
    std::uint32_t capabilities = 3;  // pointer | keyboard
    // Serve the display socket from a listening socket made by another
    // process (a child that exits at once).
    bool foreign_pid = false;
    // Run on the server thread after the keymap request was handled.
    std::function<void(CompositorDouble&)> on_keymap;
    // Run on the server thread after each character key was released, with
    // the number of characters typed so far.
    std::function<void(CompositorDouble&, std::size_t)> after_char;
    // Run on the server thread after each key event (code, pressed).
    std::function<void(CompositorDouble&, std::uint32_t, bool)> after_key;
    // A compositor's seat behind the virtual keyboards.
    std::shared_ptr<KeyboardObserver> observer;
};

// The raw i3-ipc reply to one request.
struct I3Reply {
    std::string payload;
    std::string magic = "i3-ipc";
    std::optional<std::uint32_t> type;    // default: the request's type
    std::optional<std::uint32_t> length;  // default: payload size
};

struct Keymap {
    std::uint32_t format = 0;
    std::uint32_t size = 0;
    std::string fd_name;   // what /proc/self/fd names the received descriptor
    std::string contents;  // `size` bytes
};

class CompositorDouble {
public:
    explicit CompositorDouble(WaylandScript script = {});
    ~CompositorDouble();
    CompositorDouble(const CompositorDouble&) = delete;
    CompositorDouble& operator=(const CompositorDouble&) = delete;

    [[nodiscard]] const std::string& dir() const;
    [[nodiscard]] std::string wayland_socket() const;  // absolute path

    using I3Handler = std::function<I3Reply(std::uint32_t type)>;
    using HyprHandler = std::function<std::string(const std::string& request)>;
    // Listening sockets at `path` (replacing any socket of the double that
    // is already there).
    void serve_i3(const std::string& path, I3Handler handler, bool foreign_pid = false);
    // Framed as Hyprland does: the request is awaited for `request_wait`
    // (no reply when it comes later), read in 1023-byte chunks up to the
    // first short one and cut at a NUL; the reply goes in one write.
    void serve_hyprland(const std::string& path, HyprHandler handler, bool foreign_pid = false,
                        std::chrono::milliseconds request_wait = std::chrono::seconds(5));

    // Every request a Wayland client sent, as "interface.request(args)":
    // numbers in decimal, "fd" for descriptors, "obj"/"new" for objects.
    [[nodiscard]] std::vector<std::string> requests() const;
    // The requests after the keymap request (the typing or paste part).
    [[nodiscard]] std::vector<std::string> requests_after_keymap() const;
    [[nodiscard]] std::vector<Keymap> keymaps() const;
    // What the key and modifiers requests type through the uploaded keymap,
    // the way a client would read it.
    [[nodiscard]] std::string typed_text() const;
    [[nodiscard]] std::size_t chars_typed() const { return chars_typed_.load(); }
    // Key codes currently held down on the virtual keyboard.
    [[nodiscard]] std::vector<std::uint32_t> keys_down() const;
    [[nodiscard]] std::uint32_t depressed_modifiers() const;
    [[nodiscard]] std::size_t wayland_clients() const { return wayland_clients_.load(); }
    // i3-ipc types or Hyprland request texts received, in order.
    [[nodiscard]] std::vector<std::string> ipc_requests() const;
    [[nodiscard]] std::size_t ipc_connections() const { return ipc_connections_.load(); }

    // For the hooks (server thread only).
    void remove_seat_global();
    void remove_manager_global();
    void send_capabilities(std::uint32_t capabilities);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::atomic<std::size_t> chars_typed_{0};
    std::atomic<std::size_t> wayland_clients_{0};
    std::atomic<std::size_t> ipc_connections_{0};
    friend struct Impl;
};

// Makes a listening Unix socket at `path`; with `foreign_pid` a child
// process calls listen(), so peers see that child's PID. Returns the fd.
int listen_unix(const std::string& path, bool foreign_pid);

}  // namespace quillet::testing
