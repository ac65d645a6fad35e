/*
 * Connects to a Unix socket by path, identifies the process behind it and reads from it under time
 * limits. Only connecting creates a descriptor and hands over its ownership; the other functions
 * borrow one and leave it open, even on failure. Time-outs set on a descriptor govern the later
 * reads on it.
 */
#include "peer_socket.hpp"

#include "fd_io.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quillet {

namespace peer_socket {

UniqueFd connect_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit as well; a NUL inside the path would
    // silently name another socket.
    if (path.empty() || path.size() >= sizeof(address.sun_path) || path.find('\0') != std::string::npos) {
        return {};
    }
    // The address was zero-initialised and the length check left a spare byte, so the terminating
    // NUL is already in place.
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {};
    int rc = 0;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return {};
    return fd;
}

std::optional<pid_t> peer_pid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    if (length != 12 || credentials.pid <= 0) return std::nullopt;
    return credentials.pid;
}

bool set_timeouts(int fd, std::chrono::milliseconds timeout) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval value{};
    // 1500 ms becomes 1,500,000 µs, hence 1 s and 500,000 µs. A zero timeval means no time-out at
    // all.
    value.tv_sec = micros / 1'000'000;
    value.tv_usec = micros % 1'000'000;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value)) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value)) == 0;
}

bool read_exact(int fd, std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // An expired time-out arrives as EAGAIN and returns false. Each read gets the full time
        // anew, so a slow peer can make the total longer.
        const ssize_t got = ::read(fd, out.data(), out.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        out = out.subspan(static_cast<std::size_t>(got));
    }
    return true;
}

std::optional<std::string> read_to_end(int fd, std::size_t limit) { return read_up_to<std::string>(fd, limit); }

}  // namespace peer_socket

}  // namespace quillet
