// Reading and writing whole byte runs on a descriptor, retrying short
// transfers and EINTR: the loops every socket, pipe and file of quillet needs.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillet {

// Writes every byte. On a socket it never raises SIGPIPE (MSG_NOSIGNAL); on
// a pipe whose reader may go away, use `write_all_to_pipe` or hold a
// `SigpipeBlock` around the call. False on any error.
[[nodiscard]] bool write_all(int fd, std::span<const std::uint8_t> bytes);

// While it lives, SIGPIPE stays blocked on this thread, so a write whose
// reader has gone away fails with EPIPE instead of ending the program. A
// SIGPIPE raised meanwhile is consumed before the old mask returns (unless
// one was already pending, which is left for its owner).
class SigpipeBlock {
public:
    SigpipeBlock() noexcept;
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock();

private:
    sigset_t old_{};
    bool was_pending_ = false;
    bool active_ = false;
};

// `write_all` under a `SigpipeBlock`: for the input pipe of a tool that may
// exit without reading it. False on any error, EPIPE included.
[[nodiscard]] bool write_all_to_pipe(int fd, std::span<const std::uint8_t> bytes);

// Reads until end of file or until `limit` bytes are in, whichever comes
// first; nothing on a read error. A caller that must tell "exactly at the
// limit" from "over it" asks for one byte more. `initial` sizes the first
// allocation (a known file size, say); the buffer doubles from there.
template <class Bytes>
[[nodiscard]] std::optional<Bytes> read_up_to(int fd, std::size_t limit, std::size_t initial = 4096) {
    Bytes bytes;
    bytes.resize(std::min(limit, std::max<std::size_t>(initial, 1)));
    std::size_t filled = 0;
    while (filled < limit) {
        if (filled == bytes.size()) bytes.resize(std::min(limit, bytes.size() * 2));
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

// Reads and drops everything up to end of file, so that a writer never
// blocks on a full pipe; false on a read error.
[[nodiscard]] bool drain(int fd);

}  // namespace quillet
