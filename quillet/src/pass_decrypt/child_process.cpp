#include "pass_decrypt/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

extern char** environ;

namespace quillet::pass_decrypt {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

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

// Keeps pipe ends off descriptors 0 to 2, so the child's redirections never
// clobber them when the parent runs with a standard stream closed.
UniqueFd above_standard_streams(int fd) noexcept {
    if (fd < 0 || fd > 2) return UniqueFd(fd);
    UniqueFd original(fd);
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

}  // namespace

Capture::Capture(Capture&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_(std::move(other.output_)) {}

Capture::~Capture() {
    kill_and_wait();
}

void Capture::kill_and_wait() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
}

bool Capture::wait() noexcept {
    int status = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    return got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<Capture> Capture::start(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end = above_standard_streams(ends[0]);
    UniqueFd write_end = above_standard_streams(ends[1]);
    if (!read_end || !write_end) return std::nullopt;

    FileActions actions;
    if (!actions.ok()) return std::nullopt;
    if (posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1) != 0 ||
        posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0)
        return std::nullopt;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ) != 0) return std::nullopt;
    return Capture(pid, std::move(read_end));
}

std::optional<std::vector<std::uint8_t>> Capture::finish(std::size_t limit) {
    std::vector<std::uint8_t> output;
    const std::size_t cap = limit + 1;
    output.resize(std::min<std::size_t>(cap, 64 * 1024));
    std::size_t filled = 0;
    for (;;) {
        if (filled == output.size()) {
            if (output.size() == cap) break;
            output.resize(std::min(cap, output.size() * 2));
        }
        const ssize_t got = ::read(output_.get(), output.data() + filled, output.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            kill_and_wait();
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    output.resize(filled);
    if (filled > limit) {
        kill_and_wait();
        return std::nullopt;
    }
    output_.reset();
    if (!wait()) return std::nullopt;
    return output;
}

std::optional<std::vector<std::uint8_t>> capture_output(const std::vector<std::string>& argv,
                                                        std::size_t limit) {
    auto child = Capture::start(argv);
    if (!child) return std::nullopt;
    return child->finish(limit);
}

}  // namespace quillet::pass_decrypt
