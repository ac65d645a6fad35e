// A real headless Sway for tests and benchmarks: started as nobody (Sway
// refuses root) in a private runtime directory, with a holder virtual
// keyboard carrying the evdev/pc105/us keymap so that the seat has a
// keyboard, plus small GTK client windows that report their entry text.
// Everything is a child of the calling process and is killed and waited
// for on destruction.
//
// Given a Debian root (scripts/sway-root), Sway and the client windows run
// from that root instead of the host: each in a private mount namespace of
// its own (no PID namespace, so that peer credentials show the PIDs the
// host sees) with the host's /dev, /proc, /sys and /tmp bound in; the
// namespace and its mounts go away with the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

struct wl_display;

namespace quillet::testing {

// A child process with its standard output on a pipe. With `own_session`
// it leads a session of its own, and stopping it ends every process left
// in that session too (an application's helpers), waiting for those that
// this process reaps (see become_subreaper).
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          bool own_session = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The next complete output line, waiting at most `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Waits for the process to end by itself; its exit status.
    int wait();
    void stop();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool own_session_ = false;
    std::string buffer_;
};

// Makes this process the reaper of its descendants' orphans (the processes
// a double fork leaves, such as Sway's Xwayland), so that they can be
// waited for here: PID 1 does not reap them on every machine.
void become_subreaper();
// The processes of session `sid`.
std::vector<pid_t> session_members(pid_t sid);

// A GTK window with one entry (or, with the option "two", a login form of
// two where Tab moves from the first to the second); reports every text change.
class TestClient {
public:
    TestClient(const std::string& app_id, const std::vector<std::string>& env,
               const std::vector<std::string>& options = {}, const std::string& root = {},
               const std::string& program = {});
    // Waits until the first entry shows `expected`; returns the last text seen.
    std::string wait_for_text(const std::string& expected, std::chrono::milliseconds timeout);
    // The first entry's text after no change for `quiet`.
    std::string settled_text(std::chrono::milliseconds quiet);
    // Waits until the two entries show `first` and `second`; the last texts seen.
    std::pair<std::string, std::string> wait_for_texts(const std::string& first, const std::string& second,
                                                       std::chrono::milliseconds timeout);
    // Both texts after no change for `quiet`.
    std::pair<std::string, std::string> settled_texts(std::chrono::milliseconds quiet);
    // How often the login form was submitted (Return in an entry), of what
    // has been read so far.
    [[nodiscard]] int submits() const { return submits_; }
    const std::string app_id;

private:
    void take(const std::string& line);

    Child child_;
    std::string text_;
    std::string text2_;
    int submits_ = 0;
};

// A window (a container with a view) of Sway's tree.
struct SwayWindow {
    std::uint64_t con_id = 0;
    pid_t pid = 0;
    std::string name;
    std::string app_id;  // empty for an X11 window or one without
    bool focused = false;
};

class RealSway {
public:
    // Starts Sway (from `root` when one is given) and the holder keyboard,
    // the user's keyboard, on the evdev/pc105 keymap of `layout`; throws
    // std::runtime_error with the reason when it cannot. With `xwayland`,
    // Sway starts its Xwayland at once (X clients must run as Sway's user:
    // Xwayland admits no other).
    explicit RealSway(std::string root = {}, const std::string& layout = "us", bool xwayland = false);
    ~RealSway();
    RealSway(const RealSway&) = delete;
    RealSway& operator=(const RealSway&) = delete;

    [[nodiscard]] pid_t pid() const { return sway_->pid(); }
    [[nodiscard]] const std::string& runtime_dir() const { return dir_; }
    [[nodiscard]] const std::string& wayland_display() const { return wayland_name_; }
    [[nodiscard]] const std::string& ipc_socket() const { return ipc_path_; }
    // The X display of Sway's Xwayland (":N"); empty without one.
    [[nodiscard]] const std::string& x_display() const { return x_display_; }
    // Environment for clients of this Sway.
    [[nodiscard]] std::vector<std::string> client_env() const;
    // This process's environment as a Sway session's, for one scope.
    [[nodiscard]] std::unique_ptr<ScopedEnv> session_env() const {
        return std::make_unique<ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
            {"WAYLAND_DISPLAY", wayland_display()},
            {"XDG_RUNTIME_DIR", runtime_dir()},
            {"XDG_SESSION_TYPE", "wayland"},
            {"SWAYSOCK", ipc_socket()}});
    }

    // Opens a client window and waits until Sway focuses it; its con_id.
    // `options` go to the client after the app_id.
    std::unique_ptr<TestClient> open_client(const std::string& app_id, std::uint64_t* con_id,
                                            const std::vector<std::string>& options = {});
    // Every window of the tree, in no particular order.
    [[nodiscard]] std::vector<SwayWindow> windows() const;
    // The container ID of the window with this app_id, if it exists.
    std::optional<std::uint64_t> find_window(const std::string& app_id, bool must_be_focused);
    // The app_id of the window titled `name`, waiting for it to appear;
    // nothing when none does within `timeout` (an app_id that is not text
    // reads as empty).
    std::optional<std::string> app_id_of(const std::string& name, std::chrono::milliseconds timeout);
    // Runs a Sway command (i3-ipc RUN_COMMAND); true when Sway reports success.
    bool command(const std::string& text);
    // The user presses and releases the key of this evdev code on the
    // holder keyboard.
    void press_user_key(std::uint32_t code);

private:
    std::string root_;
    std::string client_program_;
    std::string dir_;
    std::string wayland_name_;
    std::string ipc_path_;
    std::string x_display_;
    pid_t x_server_ = 0;
    std::unique_ptr<Child> sway_;
    struct Holder;
    std::unique_ptr<Holder> holder_;
};

// A GnuPG home with a fresh key and its agent, and a store of entries that
// windows name, each with its own password; removed with the agent.
class NamedEntriesStore {
public:
    struct Entry {
        const char* name;
        const char* password;
    };
    explicit NamedEntriesStore(const std::vector<Entry>& entries);
    ~NamedEntriesStore();
    NamedEntriesStore(const NamedEntriesStore&) = delete;
    NamedEntriesStore& operator=(const NamedEntriesStore&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] std::string store() const { return dir_ + "/store"; }
    [[nodiscard]] std::vector<std::string> env() const {
        return {"GNUPGHOME=" + dir_ + "/gnupg", "HOME=" + dir_, "PASSWORD_STORE_DIR=" + store(),
                "PATH=/usr/bin:/bin"};
    }

private:
    [[nodiscard]] bool gpg(std::vector<std::string> args) const;

    std::string dir_;
    bool ok_ = false;
};

}  // namespace quillet::testing
