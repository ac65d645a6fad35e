/*
 * Runs a child with its standard output on a pipe, reads that output up to a bound and reaps the
 * child. The pid is the state everything turns on: positive while a child is still to be waited
 * for, -1 once it was waited for or moved away. That lets the destructor run after any outcome of
 * `finish`.
 */
#include "child_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include "spawn.hpp"
#include "fd_io.hpp"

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
    // Cleared whatever the status was: once reaped, the number may belong to another process,
    // which a later kill would hit.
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
    // One byte past the limit tells an over-long output from one that fits.
    const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
    auto output = read_up_to<std::vector<std::uint8_t>>(output_.get(), cap, 64 * 1024);
    if (!output) {
        kill_and_wait();
        return std::nullopt;
    }
    // The child may still be blocked writing to a full pipe, so waiting without the kill could
    // hang.
    if (output->size() > limit) {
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
