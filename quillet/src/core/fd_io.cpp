/*
 * Repeats send, write or read until a whole run has passed or an error other than EINTR ends it.
 * The pipe variant runs the same loop inside a scope whose destructor undoes its signal mask
 * change, so that scope must end on the thread where it began.
 */
#include "fd_io.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <ctime>

namespace quillet {

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    // Starts with send(); ENOTSOCK comes back before any byte has gone out, so switching to
    // write() repeats and loses nothing.
    bool socket = true;
    while (!bytes.empty()) {
        ssize_t written = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : -1;
        if (written < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (!socket) written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

namespace {

sigset_t sigpipe_only() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

SigpipeBlock::SigpipeBlock() noexcept {
    const sigset_t pipe_only = sigpipe_only();
    sigset_t pending;
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    active_ = pthread_sigmask(SIG_BLOCK, &pipe_only, &old_) == 0;
}

SigpipeBlock::~SigpipeBlock() {
    if (!active_) return;
    // The calls below may change errno, and the caller may still want the failed write's value.
    const int saved_errno = errno;
    if (!was_pending_) {
        const sigset_t pipe_only = sigpipe_only();
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec no_wait{0, 0};
            // The zero time-out makes this a poll. It must come before the mask is restored, or
            // the pending signal would be delivered then.
            while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved_errno;
}

bool write_all_to_pipe(int fd, std::span<const std::uint8_t> bytes) {
    const SigpipeBlock blocked;
    return write_all(fd, bytes);
}

bool drain(int fd) {
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
    }
}

}  // namespace quillet
