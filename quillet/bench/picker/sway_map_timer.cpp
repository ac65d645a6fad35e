// Times a program from its start until Sway maps a window of it, then ends
// the program: the Wayland counterpart of map_timer.
//
// Usage: sway_map_timer RUNS NAME -- PROGRAM ARGS...
// SWAYSOCK names Sway's IPC socket. The time is taken when Sway reports a
// window of the program (its process or a descendant) "new", which Sway does
// when the surface is mapped, i.e. at its first committed frame; the window's
// app id or title must then be NAME. Prints one line per run: milliseconds
// from fork to that event, and the program's resident memory (KiB) once its
// window is named. The program's output goes to stderr
// so that stdout holds only the figures.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "resident.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::size_t kHeaderLength = sizeof(kMagic) + 8;
constexpr std::uint32_t kSubscribe = 2;
constexpr std::uint32_t kWindowEvent = 0x80000003;
constexpr std::uint32_t kMaxPayload = 0xFFFFF;

class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Message {
    std::uint32_t type = 0;
    std::string payload;
};

enum class Read { Message, TimedOut, Broken };

// Waits at most until `deadline` for the socket to become readable.
[[nodiscard]] bool readable_by(int fd, Clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

[[nodiscard]] bool read_exact(int fd, char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!readable_by(fd, deadline)) return false;
        const ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

[[nodiscard]] bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// One whole message into `out`, unless none began before `deadline` or the
// stream is broken. A message that has begun is read to its end (Sway
// writes each one at once), allowing it one more second.
[[nodiscard]] Read read_message(int fd, Clock::time_point deadline, Message& out) {
    char header[kHeaderLength];
    if (!readable_by(fd, deadline)) return Read::TimedOut;
    const auto rest = Clock::now() + std::chrono::seconds(1);
    if (!read_exact(fd, header, sizeof(header), rest)) return Read::Broken;
    if (std::memcmp(header, kMagic, sizeof(kMagic)) != 0) return Read::Broken;
    std::uint32_t length = 0;
    std::memcpy(&length, header + sizeof(kMagic), 4);
    std::memcpy(&out.type, header + sizeof(kMagic) + 4, 4);
    if (length > kMaxPayload) return Read::Broken;
    out.payload.resize(length);
    if (!read_exact(fd, out.payload.data(), length, rest)) return Read::Broken;
    return Read::Message;
}

[[nodiscard]] bool send_message(int fd, std::uint32_t type, const std::string& payload) {
    std::string message(kMagic, sizeof(kMagic));
    const auto length = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&length), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    message += payload;
    return write_all(fd, message);
}

[[nodiscard]] Fd connect_subscribed(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(address.sun_path)) return Fd();
    std::strcpy(address.sun_path, path);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Fd();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return Fd();
    if (!send_message(fd.get(), kSubscribe, R"(["window"])")) return Fd();
    // Events only follow the reply, so the first message is the reply.
    Message reply;
    if (read_message(fd.get(), Clock::now() + std::chrono::seconds(5), reply) != Read::Message ||
        reply.type != kSubscribe) {
        return Fd();
    }
    const json parsed = json::parse(reply.payload, nullptr, false);
    if (!parsed.is_object() || !parsed.value("success", false)) return Fd();
    return fd;
}

// What the timer needs of a window event.
struct WindowEvent {
    std::string change;
    std::uint64_t id = 0;
    pid_t pid = 0;
    std::string app_id;
    std::string name;
};

[[nodiscard]] std::optional<WindowEvent> parse_window_event(const std::string& payload) {
    const json event = json::parse(payload, nullptr, false);
    if (!event.is_object()) return std::nullopt;
    const auto container = event.find("container");
    if (container == event.end() || !container->is_object()) return std::nullopt;
    const auto text = [&](const char* key) {
        const auto field = container->find(key);
        return field != container->end() && field->is_string() ? field->get<std::string>() : std::string();
    };
    const auto id = container->find("id");
    const auto pid = container->find("pid");
    if (id == container->end() || !id->is_number_unsigned()) return std::nullopt;
    WindowEvent out;
    const auto change = event.find("change");
    if (change != event.end() && change->is_string()) out.change = change->get<std::string>();
    out.id = id->get<std::uint64_t>();
    if (pid != container->end() && pid->is_number_integer()) out.pid = pid->get<pid_t>();
    out.app_id = text("app_id");
    out.name = text("name");
    return out;
}

// The parent of `pid`, from /proc, or 0.
[[nodiscard]] pid_t parent_of(pid_t pid) {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (file == nullptr) return 0;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof(line), file) != nullptr;
    std::fclose(file);
    // "PID (COMMAND) STATE PPID ...": the command may hold spaces and ")".
    const char* close = read ? std::strrchr(line, ')') : nullptr;
    int parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %*c %d", &parent) != 1) return 0;
    return parent;
}

// Whether `pid` is `ancestor` or one of its descendants.
[[nodiscard]] bool descends_from(pid_t pid, pid_t ancestor) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == ancestor) return true;
        pid = parent_of(pid);
    }
    return false;
}

// Reaps the child if it has ended.
[[nodiscard]] bool exited(pid_t child) {
    int status = 0;
    return ::waitpid(child, &status, WNOHANG) == child;
}

// SIGTERM, then SIGKILL after three seconds; always reaps.
void end_child(pid_t child) {
    ::kill(child, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        ::usleep(2000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
        std::fputs("usage: sway_map_timer RUNS NAME -- PROGRAM ARGS...\n", stderr);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const std::string name = argv[2];
    const char* socket_path = std::getenv("SWAYSOCK");
    if (socket_path == nullptr) {
        std::fputs("sway_map_timer: SWAYSOCK is not set\n", stderr);
        return 1;
    }
    const Fd ipc = connect_subscribed(socket_path);
    if (!ipc.valid()) {
        std::fputs("sway_map_timer: cannot subscribe to Sway's window events\n", stderr);
        return 1;
    }

    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        const pid_t child = ::fork();
        if (child < 0) {
            std::fputs("sway_map_timer: fork failed\n", stderr);
            return 1;
        }
        if (child == 0) {
            // The program must not outlive an interrupted timer.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            ::execvp(argv[4], argv + 4);
            ::_exit(127);
        }
        // GTK gives a window its title and application id in commits after
        // the one that maps it, so the mapped window is known by the
        // program's process and then checked for its name.
        std::optional<std::uint64_t> window;
        Clock::time_point mapped;
        bool named = false;
        Read last = Read::TimedOut;
        bool gone = false;
        const auto deadline = start + std::chrono::seconds(10);
        while (!named && last != Read::Broken && Clock::now() < deadline) {
            if ((gone = exited(child))) break;
            // Short slices, so that a program that dies early ends the wait.
            Message message;
            last = read_message(ipc.get(), std::min(deadline, Clock::now() + std::chrono::milliseconds(50)),
                                message);
            if (last != Read::Message || message.type != kWindowEvent) continue;
            const auto event = parse_window_event(message.payload);
            if (!event) continue;
            if (!window && event->change == "new" && descends_from(event->pid, child)) {
                window = event->id;
                mapped = Clock::now();
            }
            if (window == event->id) named = event->app_id == name || event->name == name;
        }
        const long resident = named && !gone ? quillet::bench::resident_kib(child) : -1;
        if (!gone) end_child(child);
        if (!named) {
            std::fputs(last == Read::Broken ? "sway_map_timer: lost Sway's IPC connection\n"
                       : window             ? "sway_map_timer: the program's window did not get the name\n"
                       : gone               ? "sway_map_timer: the program ended without a window\n"
                                            : "sway_map_timer: the window was not mapped\n",
                       stderr);
            return 1;
        }
        // The next run starts once Sway has let go of this window.
        const auto close_deadline = Clock::now() + std::chrono::seconds(2);
        for (Message message; read_message(ipc.get(), close_deadline, message) == Read::Message;) {
            if (message.type != kWindowEvent) continue;
            const auto event = parse_window_event(message.payload);
            if (event && event->change == "close" && event->id == *window) break;
        }
        const auto elapsed = mapped - start;
        std::printf("%.1f %ld\n", std::chrono::duration<double, std::milli>(elapsed).count(), resident);
        std::fflush(stdout);
    }
    return 0;
}
