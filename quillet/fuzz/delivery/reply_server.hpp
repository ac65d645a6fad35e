// A Unix socket in a private temporary directory, served by one thread of
// the fuzz target itself: the compositor backends connect to a path and
// check their peer's credentials, so the replies must come from a real
// socket. Each connection is handed to `serve` with the current input.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillet_fuzz {

// The input split at NUL bytes into at most `count` pieces (JSON text holds
// no NUL, so seeds stay readable); missing pieces are empty.
inline std::vector<std::string> split_pieces(std::string_view input, std::size_t count) {
    std::vector<std::string> pieces;
    while (pieces.size() + 1 < count) {
        const std::size_t nul = input.find('\0');
        if (nul == std::string_view::npos) break;
        pieces.emplace_back(input.substr(0, nul));
        input.remove_prefix(nul + 1);
    }
    pieces.emplace_back(input);
    pieces.resize(count);
    return pieces;
}

// Sends everything it can; the client may have hung up, which is no fault.
inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

class ReplyServer {
public:
    using Serve = std::function<void(int fd, const std::string& input)>;

    // Listens on `file_name` inside a fresh temporary directory.
    ReplyServer(const std::string& file_name, Serve serve) : serve_(std::move(serve)) {
        char dir[] = "/tmp/quillet-fuzz.XXXXXX";
        if (::mkdtemp(dir) == nullptr) std::abort();
        path_ = std::string(dir) + "/" + file_name;
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (listener_ < 0 || path_.size() >= sizeof address.sun_path) std::abort();
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0)
            std::abort();
        std::thread([this] { run(); }).detach();
        // One server per process: leave no socket behind in /tmp.
        created_dir() = dir;
        created_socket() = path_;
        std::atexit([] {
            ::unlink(created_socket().c_str());
            ::rmdir(created_dir().c_str());
        });
    }

    const std::string& path() const { return path_; }

    void set_input(std::string input) {
        const std::lock_guard lock(mutex_);
        input_ = std::move(input);
    }

private:
    static std::string& created_dir() {
        static std::string dir;
        return dir;
    }
    static std::string& created_socket() {
        static std::string socket;
        return socket;
    }

    void run() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string input;
            {
                const std::lock_guard lock(mutex_);
                input = input_;
            }
            serve_(fd, input);
            ::close(fd);
        }
    }

    Serve serve_;
    std::string path_;
    int listener_ = -1;
    std::mutex mutex_;
    std::string input_;
};

}  // namespace quillet_fuzz
