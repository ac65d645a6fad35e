#include "child_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include "spawn.hpp"

namespace quillet::pass_decrypt {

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
    const std::optional<int> status = spawn::wait(pid_);
    pid_ = -1;
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::optional<Capture> Capture::start(const std::vector<std::string>& argv) {
    auto ends = spawn::make_pipe();
    if (!ends) return std::nullopt;
    auto& [read_end, write_end] = *ends;
    const auto pid = spawn::start(argv, {.input = -1, .output = write_end.get()});
    if (!pid) return std::nullopt;
    return Capture(*pid, std::move(read_end));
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
