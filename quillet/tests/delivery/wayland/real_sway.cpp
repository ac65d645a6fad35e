/*
 * Runs a headless Sway compositor and test client windows as child processes, so that tests can
 * send input to real windows and read back what arrived. Child forks a program and reads its
 * standard output through a pipe, and TestClient turns those lines into text and submit counts.
 * RealSway writes a config, starts Sway, polls for the sockets it creates, then attaches a virtual
 * keyboard (the holder) before a client can be opened. Later queries go over Sway's IPC socket,
 * and teardown runs the other way: holder, Sway, Xwayland, runtime directory. NamedEntriesStore is
 * independent of this and builds a throwaway GnuPG home with encrypted entries.
 */
#include "real_sway.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fd_io.hpp"
#include "sway_input.hpp"
#include "wayland_keyboard.hpp"

#ifndef QUILLET_TEST_CLIENT
#error "QUILLET_TEST_CLIENT must name the GTK test client"
#endif

namespace quillet::testing {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The result borrows the characters of `strings`, which must outlive it unchanged. The closing
// null pointer is the end marker execve needs; the const_cast only fits its signature, as execve
// does not write to the strings.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Takes two digits per byte, so "6869" becomes "hi". A lone last digit is dropped, and a pair that
// does not start as a hex number makes std::stoi throw.
std::string hex_decode(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

}  // namespace

// ---- Child ----

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool own_session)
    : own_session_(own_session) {
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of every program executed later. The dup2 copy on
    // standard output does not carry the flag, so the child's program keeps just that one.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Prepared before fork: the child may only make async-signal-safe calls.
    auto args = c_strings(argv);
    // The program gets exactly `env`; nothing of this process's environment is passed on.
    auto envp = c_strings(env);
    const bool verbose = std::getenv("QUILLET_TEST_VERBOSE") != nullptr;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // A new session takes its leader's process ID as its own ID, which is why stop() can look
        // up the helpers with session_members(pid_).
        if (own_session) ::setsid();
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        if (!verbose) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // With the parent's write end closed, a read reports end of file once the child and whatever
    // inherited its output have closed theirs.
    out_ = pipe_fds[0];
}

// The read end stays open until the child has ended, so a last write during its shutdown does not
// hit a broken pipe.
Child::~Child() {
    stop();
    if (out_ >= 0) ::close(out_);
}

// Returns the next line without its newline. Timeout and end of output both give nullopt, and an
// unfinished line stays in buffer_ for a later call.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // The buffer is searched before the clock is checked: one read can bring several lines,
        // and those already here are returned even with a timeout of zero.
        if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{out_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, so a signal does not
        // cut the wait short.
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(out_, chunk, sizeof(chunk));
        if (got <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

// Returns the raw waitpid status, not the exit code; 0 means a normal exit with code 0. Clearing
// pid_ turns a later stop() into a no-op, so a reaped ID is not signalled.
int Child::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

void Child::stop() {
    // Also keeps -1 away from kill(), where it would address every process this one may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    // 0 means the child still runs. Its own process ID, or an error, ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The session keeps its ID after the leader has been reaped, so pid_ still identifies it here.
    if (own_session_) {
        // The leader has had its time to end its helpers; what is left is
        // killed. A member whose parent is gone is this process's to wait
        // for (as its subreaper); one whose parent lives is reaped by it,
        // or comes here once that parent has been killed too.
        const pid_t self = ::getpid();
        const auto end = Clock::now() + std::chrono::seconds(10);
        // The list is read anew each round because killing a parent can hand its children to this
        // process. A killed member stays in /proc until it is reaped, so the loop ends when all
        // are reaped or the ten seconds are over.
        for (auto members = session_members(pid_); !members.empty() && Clock::now() < end;
             members = session_members(pid_)) {
            for (const pid_t member : members) {
                ::kill(member, SIGKILL);
                std::ifstream stat("/proc/" + std::to_string(member) + "/stat");
                std::string line;
                std::getline(stat, line);
                // The command name stands in parentheses and may itself hold spaces or a ')', so
                // only the last ')' ends it. From "42 (a) b) S 7 42" the text after it gives state
                // S and parent 7.
                const auto close = line.rfind(')');
                pid_t parent = 0;
                if (close != std::string::npos) {
                    std::istringstream rest(line.substr(close + 2));
                    char state = 0;
                    rest >> state >> parent;
                }
                // WNOHANG, since the kill may not have taken effect yet; the next round tries
                // again.
                if (parent == self) ::waitpid(member, &status, WNOHANG);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    pid_ = -1;
}

// Applies to the whole process from here on: orphaned descendants become its children, and it has
// to wait for them.
void become_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("PR_SET_CHILD_SUBREAPER");
}

// Finds the processes by reading /proc/<pid>/stat, zombies included. If /proc cannot be opened the
// list is empty.
std::vector<pid_t> session_members(pid_t sid) {
    std::vector<pid_t> members;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the directory listing and this read; it is then skipped.
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        pid_t group = 0;
        pid_t session = 0;
        // After the name come state, parent, process group and session: "42 (sh) S 7 40 40" gives
        // parent 7, group 40 and session 40.
        rest >> state >> parent >> group >> session;
        if (session == sid) members.push_back(std::stoi(name));
    }
    return members;
}

// ---- running from a root ----

namespace {

// `argv` run inside `root` (no root: unchanged). unshare without --fork
// and the shell's exec keep the process ID, so the caller's child is the
// program itself; the mount namespace ends with it.
std::vector<std::string> in_root(const std::string& root, std::vector<std::string> argv) {
    if (root.empty()) return argv;
    // "sh" becomes $0 and `root` $1; after the shift, "$@" is the command alone. Private
    // propagation keeps the bind mounts from reaching the host, and -e ends the shell at a failed
    // mount, before the program starts. Binding /tmp makes a path below it mean the same file
    // inside and outside the root.
    std::vector<std::string> out{"/usr/bin/unshare",
                                 "--mount",
                                 "--propagation",
                                 "private",
                                 "--",
                                 "/bin/sh",
                                 "-ec",
                                 "r=$1; shift\n"
                                 "mount --rbind /dev \"$r/dev\"\n"
                                 "mount --rbind /proc \"$r/proc\"\n"
                                 "mount --rbind /sys \"$r/sys\"\n"
                                 "mount --rbind /tmp \"$r/tmp\"\n"
                                 "exec /usr/sbin/chroot \"$r\" \"$@\"",
                                 "sh",
                                 root};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace

// ---- TestClient ----

namespace {
// An empty `program` selects the client fixed at compile time. A copy is named when the client
// must run inside a root, where the host's path does not exist.
std::vector<std::string> client_argv(const std::string& app_id, const std::vector<std::string>& options,
                                     const std::string& root, const std::string& program) {
    std::vector<std::string> argv{program.empty() ? std::string(QUILLET_TEST_CLIENT) : program, app_id};
    argv.insert(argv.end(), options.begin(), options.end());
    return in_root(root, std::move(argv));
}
}  // namespace

// Returns only after the client has printed "ready". Another first line, end of output or 20
// seconds of silence throws, and the child is stopped as the member is destroyed.
TestClient::TestClient(const std::string& app_id_, const std::vector<std::string>& env,
                       const std::vector<std::string>& options, const std::string& root,
                       const std::string& program)
    : app_id(app_id_), child_(client_argv(app_id_, options, root, program), env) {
    const auto line = child_.read_line(std::chrono::seconds(20));
    if (!line || *line != "ready") throw std::runtime_error("test client " + app_id + " did not start");
}

// Each report replaces the whole text: "text:6869" sets "hi", and a bare "text:" clears it.
// "text2:" does not match the first test, as its fifth character is not a colon. Other lines are
// ignored.
void TestClient::take(const std::string& line) {
    if (line.starts_with("text:")) text_ = hex_decode(std::string_view(line).substr(5));
    if (line.starts_with("text2:")) text2_ = hex_decode(std::string_view(line).substr(6));
    if (line == "submit") ++submits_;
}

// Returns the last reported text whether or not it matched, so the caller has to compare it. A
// timeout or the client's exit ends the wait without an exception.
std::string TestClient::wait_for_text(const std::string& expected, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (text_ != expected) {
        // All lines share one deadline, so a client that keeps reporting cannot prolong the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const auto line = child_.read_line(left);
        if (!line) break;
        take(*line);
    }
    return text_;
}

// Reads until no line has come for `quiet`. The period starts again with every line, so input
// arriving after the expected text is seen too.
std::string TestClient::settled_text(std::chrono::milliseconds quiet) {
    while (const auto line = child_.read_line(quiet)) take(*line);
    return text_;
}

// Both texts must match at the same time; a field that matched earlier and then changed keeps the
// wait going. The pair returned is the last state seen.
std::pair<std::string, std::string> TestClient::wait_for_texts(const std::string& first,
                                                               const std::string& second,
                                                               std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (text_ != first || text2_ != second) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const auto line = child_.read_line(left);
        if (!line) break;
        take(*line);
    }
    return {text_, text2_};
}

std::pair<std::string, std::string> TestClient::settled_texts(std::chrono::milliseconds quiet) {
    while (const auto line = child_.read_line(quiet)) take(*line);
    return {text_, text2_};
}

// ---- the holder keyboard ----

struct RealSway::Holder {
    // The proxies below belong to this connection and have to be destroyed before it is closed.
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_proxy* manager = nullptr;
    wl_proxy* keyboard = nullptr;
    // Registry names as announced by the compositor; 0 stands for not announced.
    std::uint32_t seat_name = 0;
    std::uint32_t seat_version = 0;
    std::uint32_t manager_name = 0;

    // Runs during the constructor's first roundtrip and only records what is offered; the binding
    // comes after it. With several seats the last one announced is used.
    static void global(void* data, wl_registry* /*registry*/, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<Holder*>(data);
        if (std::strcmp(interface, "wl_seat") == 0) {
            self->seat_name = name;
            self->seat_version = version;
        } else if (std::strcmp(interface, "zwp_virtual_keyboard_manager_v1") == 0) {
            self->manager_name = name;
        }
    }
    // The listener needs a function for every event, even one that is ignored: libwayland cannot
    // dispatch to a null entry.
    static void global_remove(void* /*data*/, wl_registry* /*registry*/, std::uint32_t /*name*/) {}

    Holder(const std::string& socket_path, const std::string& layout) {
        static const wl_registry_listener listener = {global, global_remove};
        display = wl_display_connect(socket_path.c_str());
        if (display == nullptr) throw std::runtime_error("holder: cannot connect to Sway");
        registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &listener, this);
        // The globals arrive as events, so the names are filled in only once this roundtrip has
        // returned.
        wl_display_roundtrip(display);
        if (seat_name == 0 || manager_name == 0) throw std::runtime_error("holder: no seat or manager");
        // A client must not bind a higher version than was announced. An offer of 9 is bound as 5,
        // an offer of 3 as 3.
        seat = static_cast<wl_seat*>(wl_registry_bind(registry, seat_name, &wl_seat_interface,
                                                      std::min<std::uint32_t>(seat_version, 5)));
        manager = static_cast<wl_proxy*>(wl_registry_bind(registry, manager_name, &wire::MANAGER, 1));
        keyboard =
            wl_proxy_marshal_flags(manager, wire::kManagerCreate, &wire::VK_INTERFACE, 1, 0, seat, nullptr);
        const auto keymap = layout == "us" ? us_keymap() : keymap_of(layout);
        if (!keymap) throw std::runtime_error("holder: no keymap");
        const int fd = ::memfd_create("holder-keymap", MFD_CLOEXEC);
        // The terminating NUL is part of the data, so the size written here and the size sent
        // below are both size() + 1.
        if (::write(fd, keymap->c_str(), keymap->size() + 1) != static_cast<ssize_t>(keymap->size() + 1)) {
            throw std::runtime_error("holder: keymap write");
        }
        // The keymap must be sent before the first key. libwayland duplicates the descriptor while
        // queuing the request, so this copy can be closed straight away.
        wl_proxy_marshal_flags(keyboard, wire::kKeyboardKeymap, nullptr, 1, 0, wire::kKeymapFormatXkbV1, fd,
                               static_cast<std::uint32_t>(keymap->size() + 1));
        ::close(fd);
        // Sends the queued requests and waits until Sway has handled them; a protocol error they
        // caused shows up as a negative result.
        if (wl_display_roundtrip(display) < 0) throw std::runtime_error("holder: roundtrip");
    }

    // Compiles the layout with xkbcommon and returns it as text. A layout that does not compile
    // gives nullopt. The text comes from malloc, hence std::free as its deleter.
    static std::optional<std::string> keymap_of(const std::string& layout) {
        const std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
            xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref);
        if (!context) return std::nullopt;
        const xkb_rule_names names{"evdev", "pc105", layout.c_str(), "", ""};
        const std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
            xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), xkb_keymap_unref);
        if (!keymap) return std::nullopt;
        const std::unique_ptr<char, decltype(&std::free)> text(
            xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1), std::free);
        if (!text) return std::nullopt;
        return std::string(text.get());
    }

    // Sends press (1) and release (0) as a pair, so no key stays down. The roundtrip means Sway
    // has processed both on return, though a client may still have its events to read.
    void press(std::uint32_t code) {
        for (const std::uint32_t state : {1U, 0U}) {
            wl_proxy_marshal_flags(keyboard, wire::kKeyboardKey, nullptr, 1, 0, 0U, code, state);
        }
        if (wl_display_roundtrip(display) < 0) throw std::runtime_error("holder: roundtrip");
    }

    // Proxies go before the display they belong to. The keyboard's destroy request also tells Sway
    // to drop the device.
    ~Holder() {
        if (keyboard != nullptr) {
            wl_proxy_marshal_flags(keyboard, wire::kKeyboardDestroy, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
        }
        if (manager != nullptr) wl_proxy_destroy(manager);
        if (seat != nullptr) wl_seat_destroy(seat);
        if (registry != nullptr) wl_registry_destroy(registry);
        if (display != nullptr) wl_display_disconnect(display);
    }
};

// ---- RealSway ----

namespace {

// The Xwayland serving `display`; 0 when there is none.
pid_t xwayland_of(const std::string& display) {
    // Arguments in /proc/<pid>/cmdline are separated by NUL. The display is compared as a whole
    // argument, so ":1" does not match a server running on ":10".
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string arg;
        if (!std::getline(cmdline, arg, '\0') || !arg.ends_with("Xwayland")) continue;
        while (std::getline(cmdline, arg, '\0')) {
            if (arg == display) return std::stoi(entry.path().filename());
        }
    }
    return 0;
}

}  // namespace

// Returns once Sway accepts clients and the holder's keyboard has its keymap; with `xwayland`,
// also once the X server has been found. Each failure throws.
RealSway::RealSway(std::string root_dir, const std::string& layout, bool xwayland)
    : root_(std::move(root_dir)) {
    std::string templ = "/tmp/qsw-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = templ;
    const bool root = ::geteuid() == 0;
    if (!root_.empty()) {
        if (!root || !std::filesystem::exists(root_ + "/usr/bin/sway")) {
            throw std::runtime_error("a Sway root needs root and a root with Sway: " + root_);
        }
        // The runtime directory is the one path the root shares with the
        // host (its /tmp), so the client window is copied there.
        client_program_ = dir_ + "/test-client";
        std::filesystem::copy_file(QUILLET_TEST_CLIENT, client_program_);
    }
    {
        // The enclosing block closes the stream, so the config is complete on disk before Sway
        // reads it.
        std::ofstream config(dir_ + "/config");
        config << "output HEADLESS-1 resolution 1280x720\n"
               << (xwayland ? "xwayland force\n" : "xwayland disable\n") << "default_border none\n";
    }
    ::chmod((dir_ + "/config").c_str(), 0644);
    ::chmod(dir_.c_str(), 0700);
    // The directory is open to its owner alone, so it must belong to the user ID that setpriv
    // switches to below.
    if (root && ::chown(dir_.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown runtime dir");

    // wlroots starts Xwayland with a double fork: its orphan comes here.
    if (xwayland) become_subreaper();
    std::vector<std::string> argv;
    if (root) {
        // Sway refuses to run as root.
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/sway", "-c",
                dir_ + "/config"};
    } else {
        argv = {"/usr/bin/sway", "-c", dir_ + "/config"};
    }
    // Headless output and the pixman renderer let Sway run without a screen or GPU, and it starts
    // without input devices. Each wrapper replaces itself by exec, so pid() is Sway's own process
    // ID, which the socket and lock file checks below depend on.
    sway_ = std::make_unique<Child>(in_root(root_, argv), std::vector<std::string>{
                                                              "PATH=/usr/bin:/bin",
                                                              "HOME=" + dir_,
                                                              "XDG_RUNTIME_DIR=" + dir_,
                                                              "WLR_BACKENDS=headless",
                                                              "WLR_LIBINPUT_NO_DEVICES=1",
                                                              "WLR_RENDERER=pixman",
                                                          });
    // Sway puts its process ID into the socket name: for process 4242 the name ends in
    // ".4242.sock".
    const std::string ipc_suffix = "." + std::to_string(sway_->pid()) + ".sock";
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (wayland_name_.empty() || ipc_path_.empty()) {
        if (Clock::now() > deadline) throw std::runtime_error("Sway did not create its sockets");
        int status = 0;
        // Notices a Sway that ended early, for example over a bad config, without waiting out the
        // deadline.
        if (::waitpid(sway_->pid(), &status, WNOHANG) == sway_->pid())
            throw std::runtime_error("Sway exited");
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            const std::string name = entry.path().filename();
            // The compositor keeps a lock file beside its socket: "wayland-1.lock" is skipped and
            // "wayland-1" taken.
            if (name.starts_with("wayland-") && !name.ends_with(".lock")) wayland_name_ = name;
            if (name.starts_with("sway-ipc.") && name.ends_with(ipc_suffix)) ipc_path_ = entry.path();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    holder_ = std::make_unique<Holder>(dir_ + "/" + wayland_name_, layout);
    // wlroots writes the compositor's PID into the lock file of the X
    // display it takes.
    while (xwayland && (x_display_.empty() || x_server_ <= 0)) {
        // The same 15 seconds cover the sockets and the X display together.
        if (Clock::now() > deadline) throw std::runtime_error("Sway took no X display");
        for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
            const std::string name = entry.path().filename();
            if (!name.starts_with(".X") || !name.ends_with("-lock")) continue;
            std::ifstream lock(entry.path());
            pid_t owner = 0;
            // Seven characters frame the number, two in ".X" and five in "-lock". ".X12-lock" has
            // nine, so two are taken from position 2, giving ":12". The owner check passes over
            // displays of other servers.
            if (lock >> owner && owner == sway_->pid()) x_display_ = ":" + name.substr(2, name.size() - 7);
        }
        if (!x_display_.empty()) x_server_ = xwayland_of(x_display_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

RealSway::~RealSway() {
    // The holder disconnects while Sway still runs, so its destroy request has a receiver.
    holder_.reset();
    sway_.reset();
    // Xwayland ends with its compositor's display, as this process's child
    // (see become_subreaper) once its first parent is gone.
    if (x_server_ > 0) {
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (true) {
            const pid_t reaped = ::waitpid(x_server_, nullptr, WNOHANG);
            // Ends when the server has been reaped, or when it is not a child of this process and
            // no longer exists. SIGKILL follows after three seconds, and after five the wait is
            // given up.
            if (reaped == x_server_ || (reaped < 0 && ::kill(x_server_, 0) != 0)) break;
            // A zombie that is not this process's child stays one.
            if (Clock::now() > deadline + std::chrono::seconds(2)) break;
            if (Clock::now() > deadline) ::kill(x_server_, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// The runtime directory and display name together lead to this Sway's socket, and Cairo rendering
// without GL needs no GPU. TestClient passes on nothing else.
std::vector<std::string> RealSway::client_env() const {
    return {"PATH=/usr/bin:/bin",      "HOME=" + dir_,
            "XDG_RUNTIME_DIR=" + dir_, "WAYLAND_DISPLAY=" + wayland_name_,
            "GDK_BACKEND=wayland",     "GSK_RENDERER=cairo",
            "GDK_DEBUG=gl-disable",    "GTK_A11Y=none",
            "NO_AT_BRIDGE=1",          "ASAN_OPTIONS=detect_leaks=0"};
}

// Succeeds only when the window has the focus, so keys pressed next go to it. `con_id` may be
// null. On failure the client is stopped as the exception leaves.
std::unique_ptr<TestClient> RealSway::open_client(const std::string& app_id, std::uint64_t* con_id,
                                                  const std::vector<std::string>& options) {
    auto client = std::make_unique<TestClient>(app_id, client_env(), options, root_, client_program_);
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
        if (const auto id = find_window(app_id, true)) {
            if (con_id != nullptr) *con_id = *id;
            return client;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("window " + app_id + " never got the focus");
}

// Opens a new IPC connection per call. A failed connection or request gives an empty list, just as
// a tree without windows does.
std::vector<SwayWindow> RealSway::windows() const {
    std::vector<SwayWindow> found;
    const UniqueFd fd = sway_input::connect_ipc(ipc_path_);
    if (!fd.valid()) return found;
    const auto payload = sway_input::ipc_request(fd.get(), sway_input::kGetTree);
    if (!payload) return found;
    // With exceptions off, bad JSON yields a discarded value; it is not an object, so the walk
    // below finds nothing.
    const json tree = json::parse(*payload, nullptr, false);
    // A stack of pointers into `tree`, which must stay alive and unchanged during the walk.
    std::vector<const json*> pending{&tree};
    while (!pending.empty()) {
        const json* node = pending.back();
        pending.pop_back();
        if (!node->is_object()) continue;
        const std::string type = node->value("type", "");
        if (type == "con" || type == "floating_con") {
            // These keys can be present with a null value, and asking value() for a string would
            // then throw. They are fetched as JSON and checked; null becomes "" or 0.
            const json name = node->value("name", json());
            const json app_id = node->value("app_id", json());
            const json pid = node->value("pid", json());
            found.push_back({node->value("id", std::uint64_t{0}), pid.is_number() ? pid.get<pid_t>() : 0,
                             name.is_string() ? name.get<std::string>() : "",
                             app_id.is_string() ? app_id.get<std::string>() : "", node->value("focused", false)});
        }
        for (const char* key : {"nodes", "floating_nodes"}) {
            if (node->contains(key)) {
                for (const auto& child : node->at(key)) pending.push_back(&child);
            }
        }
    }
    return found;
}

// The first window with this app_id decides: if it lacks the focus, later ones with the same ID
// are not considered.
std::optional<std::uint64_t> RealSway::find_window(const std::string& app_id, bool must_be_focused) {
    for (const SwayWindow& window : windows()) {
        if (window.app_id != app_id) continue;
        if (must_be_focused && !window.focused) return std::nullopt;
        return window.con_id;
    }
    return std::nullopt;
}

// Polls until a window has this title. An empty string means the window exists without an app_id,
// as X11 windows do; nullopt means it did not appear in time.
std::optional<std::string> RealSway::app_id_of(const std::string& name, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        for (const SwayWindow& window : windows())
            if (window.name == name) return window.app_id;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

void RealSway::press_user_key(std::uint32_t code) {
    holder_->press(code);
}

bool RealSway::command(const std::string& text) {
    const UniqueFd fd = sway_input::connect_ipc(ipc_path_);
    if (!fd.valid()) return false;
    // An IPC message is the 6-byte magic, a 4-byte length and a 4-byte type in native byte order,
    // then the payload. The command "kill" thus makes 18 bytes.
    std::string message = "i3-ipc";
    const auto length = static_cast<std::uint32_t>(text.size());
    const std::uint32_t type = 0;  // RUN_COMMAND
    message.append(reinterpret_cast<const char*>(&length), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    message += text;
    if (!write_all(fd.get(),
                   std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()))) {
        return false;
    }
    // The reply header has the same 14 bytes, with the payload length at offset 6, after the
    // magic.
    std::array<std::uint8_t, 14> header{};
    if (!peer_socket::read_exact(fd.get(), header)) return false;
    std::uint32_t reply_length = 0;
    std::memcpy(&reply_length, header.data() + 6, 4);
    std::string reply(reply_length, '\0');
    if (!peer_socket::read_exact(fd.get(),
                                 std::span(reinterpret_cast<std::uint8_t*>(reply.data()), reply.size()))) {
        return false;
    }
    const json parsed = json::parse(reply, nullptr, false);
    // The reply is an array with one result per command in `text`; the first one decides.
    return parsed.is_array() && !parsed.empty() && parsed[0].value("success", false);
}

// ---- NamedEntriesStore ----

NamedEntriesStore::NamedEntriesStore(const std::vector<Entry>& entries) {
    // Failures do not throw: each early return leaves ok_ unset. dir_ is assigned before the first
    // gpg call so that the destructor can clean up a half-built store.
    char dir_template[] = "/tmp/qsw-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return;
    dir_ = dir_template;
    std::filesystem::create_directories(dir_ + "/gnupg");
    std::filesystem::permissions(dir_ + "/gnupg", std::filesystem::perms::owner_all);
    if (!gpg({"--batch", "--passphrase", "", "--quick-gen-key", "Quillet Test <sway@quillet.invalid>",
              "default", "default", "never"})) {
        return;
    }
    std::filesystem::create_directories(store());
    std::ofstream(store() + "/.gpg-id") << "sway@quillet.invalid\n";
    for (const Entry& entry : entries) {
        // A name may contain slashes: "mail/work" becomes mail/work.gpg, and its parent directory
        // is created first.
        const std::filesystem::path file = store() + "/" + entry.name + ".gpg";
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream is closed at the end of the statement, so gpg reads a complete
        // file. Each entry overwrites the previous plaintext.
        std::ofstream(dir_ + "/plain", std::ios::trunc) << entry.password << "\n";
        // --yes lets a repeated name replace the earlier file, so the last entry wins.
        if (!gpg({"--batch", "--yes", "--trust-model", "always", "-e", "-r", "sway@quillet.invalid", "-o",
                  file.string(), dir_ + "/plain"})) {
            return;
        }
    }
    std::filesystem::remove(dir_ + "/plain");
    ok_ = true;
}

NamedEntriesStore::~NamedEntriesStore() {
    if (dir_.empty()) return;
    // gpg leaves an agent running in the background; it is ended before its home directory is
    // removed.
    Child kill({"/usr/bin/gpgconf", "--kill", "gpg-agent"}, env());
    kill.wait();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// True only for a normal exit with code 0; a gpg that could not be executed exits with 127 and
// counts as failed.
bool NamedEntriesStore::gpg(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/gpg");
    Child run(args, env());
    return run.wait() == 0;
}

}  // namespace quillet::testing
