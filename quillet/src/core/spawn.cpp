/*
 * Launches child processes with posix_spawnp and collects their end. A caller makes pipes first,
 * passes the child's ends to the start call, then waits on the PID it gets back. Pipe ends are
 * close-on-exec, so the child keeps only the copies placed on its standard streams. Failures
 * travel as errno values in the result, not as exceptions.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace quillet::spawn {

namespace {

// Ties the destroy call to a successful init, so every early return in `start` cleans up and a
// failed init is never destroyed.
class FileActions {
public:
    FileActions() noexcept { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    [[nodiscard]] bool ok() const noexcept { return ok_; }
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class Attributes {
public:
    Attributes() noexcept { ok_ = posix_spawnattr_init(&attributes_) == 0; }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() {
        if (ok_) posix_spawnattr_destroy(&attributes_);
    }
    [[nodiscard]] bool ok() const noexcept { return ok_; }
    posix_spawnattr_t* get() noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

// Takes ownership of `fd`. With standard output closed, pipe2 may return 1; F_DUPFD_CLOEXEC then
// copies it to the lowest free number from 3 up, and the original is dropped.
UniqueFd above_standard_streams(int fd) noexcept {
    if (fd < 0 || fd > 2) return UniqueFd(fd);
    const UniqueFd original(fd);
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// dup2 clears close-on-exec on the target. Actions run in the order added, so an output descriptor
// of 0 would already have been replaced by the input action.
int stream_action(posix_spawn_file_actions_t* actions, int ours, int target, int null_flags) {
    if (ours < 0) return posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
    return posix_spawn_file_actions_adddup2(actions, ours, target);
}

}  // namespace

std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd read_end = above_standard_streams(ends[0]);
    if (!read_end.valid()) {
        // Saved before close() can overwrite it; the write end has no owner yet, so it is closed
        // by hand.
        const int error = errno;
        ::close(ends[1]);
        return std::unexpected(error);
    }
    UniqueFd write_end = above_standard_streams(ends[1]);
    if (!write_end.valid()) return std::unexpected(errno);
    return std::pair{std::move(read_end), std::move(write_end)};
}

std::expected<pid_t, int> start(const std::vector<std::string>& argv, Streams streams) {
    if (argv.empty()) return std::unexpected(EINVAL);
    FileActions actions;
    Attributes attributes;
    if (!actions.ok() || !attributes.ok()) return std::unexpected(ENOMEM);
    if (int error = stream_action(actions.get(), streams.input, STDIN_FILENO, O_RDONLY); error != 0)
        return std::unexpected(error);
    if (int error = stream_action(actions.get(), streams.output, STDOUT_FILENO, O_WRONLY); error != 0)
        return std::unexpected(error);
    if (int error = stream_action(actions.get(), -1, STDERR_FILENO, O_WRONLY); error != 0)
        return std::unexpected(error);

    // Ignored signals and the blocked mask both survive exec, so a child started under a
    // `SigpipeBlock` would otherwise inherit the block. The two settings count only because
    // setflags names them.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    posix_spawnattr_setsigmask(attributes.get(), &empty);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer to the strings in `argv`, which outlive the call; the array must end in a
    // null pointer.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (int error = posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ); error != 0)
        return std::unexpected(error);
    return pid;
}

std::optional<int> wait(pid_t pid) {
    int status = 0;
    for (;;) {
        // Success also reaps the child, so a second wait for the same PID normally fails with
        // ECHILD and yields nothing.
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::nullopt;
    }
}

UniqueFd open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
    // pidfd_open sets close-on-exec on the new descriptor by itself.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
#else
    static_cast<void>(pid);
    return UniqueFd();
#endif
}

}  // namespace quillet::spawn
