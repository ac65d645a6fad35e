/*
 * Starts a child process with optional pipes on its standard input and output, moves bytes through
 * both from one poll loop, and collects the wait status. start hands back a Tool that owns the pid
 * and our pipe ends; finish runs finish_io and then wait_until, while feed and wait_for split
 * those steps for a tool that keeps running. A pid_ above 0 stands for a child still to be reaped,
 * and whoever reaps it sets pid_ to -1.
 */
#include "tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include "fd_io.hpp"
#include "spawn.hpp"

namespace quillet::tool {

namespace {

using clock = std::chrono::steady_clock;
using Deadline = std::optional<clock::time_point>;

// Milliseconds left until `deadline` for poll: -1 for none, 0 once passed.
int poll_timeout(const Deadline& deadline) {
    if (!deadline) return -1;
    // Rounding up keeps a last fraction of a millisecond from becoming 0, which would make the
    // polling loops spin: 0.3 ms left gives 1. The upper bound keeps the value within int; callers
    // loop, so a longer limit just takes several polls.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool passed(const Deadline& deadline) {
    return deadline && clock::now() >= *deadline;
}

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The tool's end, looked for without reaping it: a pidfd wakes a poll; a
// kernel without pidfds (before 5.3) is asked every few milliseconds.
// Absent when the deadline passed first; the wait status once it ended.
std::optional<std::expected<int, Error>> wait_until(pid_t pid, const Deadline& deadline) {
    if (!deadline) {
        const std::optional<int> status = spawn::wait(pid);
        if (!status) return std::unexpected(Error{Failure::WaitFailed, errno});
        return *status;
    }
    const UniqueFd exited = spawn::open_pidfd(pid);
    for (;;) {
        int status = 0;
        // Asked before the deadline test, so a tool that has already ended gives its status even
        // when the time is up. A return of pid means the child is reaped: the caller must then
        // forget the number.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return std::unexpected(Error{Failure::WaitFailed, errno});
        if (passed(deadline)) return std::nullopt;
        const int timeout = poll_timeout(deadline);
        if (exited.valid()) {
            pollfd descriptor{exited.get(), POLLIN, 0};
            // The result does not matter: whatever ended the sleep, the next round asks waitpid
            // again.
            static_cast<void>(::poll(&descriptor, 1, timeout));
        } else {
            // With no descriptors poll is only a sleep, of 10 ms or less when the deadline is
            // nearer.
            static_cast<void>(::poll(nullptr, 0, std::min(timeout, 10)));
        }
    }
}

}  // namespace

bool Exit::succeeded() const noexcept {
    // WEXITSTATUS means something only after a normal exit, so a tool killed by a signal counts as
    // not succeeded.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The input is kept as a span, not copied: the caller's bytes must stay alive until feed or finish
// has returned.
Tool::Tool(pid_t pid, UniqueFd input, UniqueFd output, std::optional<std::span<const std::uint8_t>> bytes,
           TimeLimit limit) noexcept
    : pid_(pid),
      input_(std::move(input)),
      output_(std::move(output)),
      bytes_(bytes),
      limit_(limit),
      started_(clock::now()) {}

Tool::Tool(Tool&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      bytes_(std::exchange(other.bytes_, std::nullopt)),
      limit_(other.limit_),
      started_(other.started_) {}

Tool& Tool::operator=(Tool&& other) noexcept {
    if (this != &other) {
        // The child held so far must go before its pid is overwritten, or nothing could reap it
        // later.
        end(SIGKILL);
        pid_ = std::exchange(other.pid_, -1);
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
        bytes_ = std::exchange(other.bytes_, std::nullopt);
        limit_ = other.limit_;
        started_ = other.started_;
    }
    return *this;
}

Tool::~Tool() {
    end(SIGKILL);
}

std::optional<clock::time_point> Tool::deadline() const {
    if (!limit_) return std::nullopt;
    // A fixed point in time, so the pipes and the wait in finish share one budget: with a limit of
    // 5 s and 3 s spent on the pipes, 2 s are left for the exit.
    return started_ + *limit_;
}

std::expected<Tool, Error> Tool::start(const Request& request, bool capture_output) {
    std::optional<std::pair<UniqueFd, UniqueFd>> input;
    std::optional<std::pair<UniqueFd, UniqueFd>> output;
    if (request.input) {
        auto made = spawn::make_pipe();
        if (!made) return std::unexpected(Error{Failure::NotStarted, made.error()});
        input = std::move(*made);
    }
    if (capture_output) {
        auto made = spawn::make_pipe();
        if (!made) return std::unexpected(Error{Failure::NotStarted, made.error()});
        output = std::move(*made);
    }
    // In each pair first is the read end and second the write end, so the child gets first as its
    // input and second as its output.
    const auto pid = spawn::start(request.argv, {.input = input ? input->first.get() : -1,
                                                 .output = output ? output->second.get() : -1});
    // The child's ends are the child's now.
    if (input) input->first.reset();
    // If our copy of the write end stayed open, read would never return 0, and finish_io waits for
    // that to see the end of the output.
    if (output) output->second.reset();
    if (!pid) return std::unexpected(Error{Failure::NotStarted, pid.error()});
    Tool tool(*pid, input ? std::move(input->second) : UniqueFd(), output ? std::move(output->first) : UniqueFd(),
              request.input, request.time_limit);
    // A blocking write of a large input could stall past the deadline while the tool waits for us
    // to read its output. On failure the local Tool's destructor kills and reaps the child.
    if ((tool.input_.valid() && !set_nonblocking(tool.input_.get())) ||
        (tool.output_.valid() && !set_nonblocking(tool.output_.get()))) {
        return std::unexpected(Error{Failure::NotStarted, errno});
    }
    return tool;
}

std::expected<void, Error> Tool::feed() {
    // Without a sink only the input side is served. A tool that refused part of its input is not
    // ended here; the caller still holds it.
    const auto taken = finish_io(nullptr, 0);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::unexpected(Error{Failure::InputNotTaken});
    return {};
}

std::expected<bool, Error> Tool::finish_io(OutputSink* output, std::size_t output_limit) {
    const SigpipeBlock blocked;
    const Deadline until = deadline();
    std::span<const std::uint8_t> pending = bytes_.value_or(std::span<const std::uint8_t>());
    bool input_taken = true;
    std::size_t filled = 0;
    // One byte past the limit tells an over-long output from one that fits.
    const std::size_t cap = output_limit == SIZE_MAX ? output_limit : output_limit + 1;
    if (input_.valid() && pending.empty()) input_.reset();
    const bool reading = output != nullptr && output_.valid();
    while (input_.valid() || (reading && output_.valid())) {
        if (passed(until)) {
            // Each way out calls done when there is a sink, so that it is cut back to the bytes
            // really read.
            if (output != nullptr) output->done(filled);
            end(SIGKILL);
            return std::unexpected(Error{Failure::TimedOut});
        }
        pollfd fds[2];
        nfds_t count = 0;
        int input_slot = -1;
        int output_slot = -1;
        if (input_.valid()) {
            input_slot = static_cast<int>(count);
            fds[count++] = {input_.get(), POLLOUT, 0};
        }
        if (reading && output_.valid()) {
            output_slot = static_cast<int>(count);
            fds[count++] = {output_.get(), POLLIN, 0};
        }
        const int ready = ::poll(fds, count, poll_timeout(until));
        if (ready < 0 && errno != EINTR) {
            if (output != nullptr) output->done(filled);
            end(SIGKILL);
            return std::unexpected(Error{Failure::ReadFailed, errno});
        }
        if (ready <= 0) continue;
        // Any event counts, not just POLLOUT: on an error or hang-up the write itself reports what
        // happened.
        if (input_slot >= 0 && fds[input_slot].revents != 0) {
            const ssize_t written = ::write(input_.get(), pending.data(), pending.size());
            if (written > 0) {
                pending = pending.subspan(static_cast<std::size_t>(written));
                if (pending.empty()) input_.reset();
            } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
                // EPIPE: the tool closed its input or ended without it.
                input_taken = false;
                // The loop goes on reading output; finish reports the refused input only after the
                // tool has been reaped.
                input_.reset();
            }
        }
        if (output_slot >= 0 && fds[output_slot].revents != 0) {
            // filled is still below cap here, so the sink has room for at least one byte and a
            // read of 0 means end of file, not a full buffer.
            const std::span<std::uint8_t> room = output->room(filled, cap);
            const ssize_t got = ::read(output_.get(), room.data(), room.size());
            if (got == 0) {
                output_.reset();
            } else if (got > 0) {
                filled += static_cast<std::size_t>(got);
                if (filled > output_limit) {
                    output->done(filled);
                    end(SIGKILL);
                    return std::unexpected(Error{Failure::OutputTooLong});
                }
            } else if (errno != EAGAIN && errno != EINTR) {
                output->done(filled);
                end(SIGKILL);
                return std::unexpected(Error{Failure::ReadFailed, errno});
            }
        }
    }
    if (output != nullptr) output->done(filled);
    bytes_.reset();
    return input_taken;
}

std::expected<Exit, Error> Tool::finish(OutputSink* output, std::size_t output_limit) {
    if (pid_ <= 0) return std::unexpected(Error{Failure::WaitFailed});
    const auto io = finish_io(output, output_limit);
    if (!io) return std::unexpected(io.error());
    // Output nobody reads goes to the null device; a pipe left open would
    // only block the tool.
    output_.reset();
    auto ended = wait_until(pid_, deadline());
    // Two layers: the outer optional is empty on a time-out, the inner value holds an error when
    // waiting failed.
    if (!ended) {
        end(SIGKILL);
        return std::unexpected(Error{Failure::TimedOut});
    }
    if (!*ended) {
        end(SIGKILL);
        return std::unexpected(ended->error());
    }
    // Already reaped by wait_until; a pid kept here could be reused by the system and then be
    // killed by the destructor.
    pid_ = -1;
    if (!*io) return std::unexpected(Error{Failure::InputNotTaken});
    return Exit{**ended};
}

std::optional<Exit> Tool::wait_for(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    // Counts from now with its own limit, not from the request's deadline. A failed wait also
    // gives an absent result, with pid_ kept.
    auto ended = wait_until(pid_, clock::now() + limit);
    if (!ended || !*ended) return std::nullopt;
    pid_ = -1;
    return Exit{**ended};
}

void Tool::end(int signal) noexcept {
    input_.reset();
    output_.reset();
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    static_cast<void>(spawn::wait(pid_));
    pid_ = -1;
}

std::expected<Exit, Error> run(const Request& request) {
    auto tool = Tool::start(request);
    if (!tool) return std::unexpected(tool.error());
    return tool->finish();
}

}  // namespace quillet::tool
