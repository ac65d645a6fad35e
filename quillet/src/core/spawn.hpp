// Starting outside programs (gpg, gpgconf, wl-copy, xclip) found through
// PATH, with their standard streams on the null device or on pipes of ours.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "unique_fd.hpp"

namespace quillet::spawn {

// A close-on-exec pipe (read end, write end), both ends above descriptor 2 so
// that a child's redirections never clobber them when this process runs with
// a standard stream closed; or the errno of the failure.
[[nodiscard]] std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe();

// Where the child's standard input and output come from: a descriptor of
// ours, or the null device when -1. Standard error is always the null device.
struct Streams {
    int input = -1;
    int output = -1;
};

// Starts `argv[0]` through PATH with the arguments and this process's
// environment; the child gets default signal handling for SIGPIPE and an
// empty signal mask whatever the calling thread has. The child's PID, or the
// errno of the failure.
[[nodiscard]] std::expected<pid_t, int> start(const std::vector<std::string>& argv, Streams streams);

// Waits for `pid`, retrying on EINTR: its wait status, or absent when
// waitpid failed.
[[nodiscard]] std::optional<int> wait(pid_t pid);

// A close-on-exec pidfd for the child `pid`, readable once it has ended; an
// invalid descriptor where the kernel has no pidfd_open (before 5.3), so the
// caller falls back to looking for the end with waitid. Made through the
// system call itself: Debian 12's <sys/pidfd.h> declares its wrapper without
// C linkage, so C++ code that calls it cannot link against glibc.
[[nodiscard]] UniqueFd open_pidfd(pid_t pid) noexcept;

}  // namespace quillet::spawn
