// Unix stream sockets to compositor processes: connecting, the peer's
// process ID from SO_PEERCRED, time-outs, whole reads and writes.
//
// The compositor backends bind every exchange to the process that serves the
// socket, so each connection reads its peer credentials before anything else
// is trusted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "unique_fd.hpp"

namespace quillet {

namespace peer_socket {

// A blocking, close-on-exec Unix stream socket connected to `path`, or an
// invalid fd. Paths longer than sockaddr_un allows fail.
UniqueFd connect_unix(const std::string& path);

// The peer's PID through SO_PEERCRED: the call must succeed, fill exactly
// the 12 bytes of `struct ucred` and name a PID above 0.
[[nodiscard]] std::optional<pid_t> peer_pid(int fd);

// Read and write time-outs; false when either cannot be set.
[[nodiscard]] bool set_timeouts(int fd, std::chrono::milliseconds timeout);

// Reads exactly `out.size()` bytes; false on error, time-out or early end.
[[nodiscard]] bool read_exact(int fd, std::span<std::uint8_t> out);

// Reads until the peer closes, keeping at most `limit` bytes: reading stops
// as soon as `limit` bytes are in. nullopt on error or time-out.
[[nodiscard]] std::optional<std::string> read_to_end(int fd, std::size_t limit);

}  // namespace peer_socket

}  // namespace quillet
