#include "one_fetch_copy.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "fd_io.hpp"
#include "log.hpp"
#include "spawn.hpp"
#include "unique_fd.hpp"

namespace quillet {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    return log::get("quillet::clipboard");
}

// Runs a tool to its end with no input; true when it exited with status 0.
bool tool_succeeded(const std::vector<std::string>& args) {
    const auto pid = spawn::start(args, {});
    if (!pid) return false;
    const std::optional<int> status = spawn::wait(*pid);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// How long the copy may take to reach the compositor, and how often it is
// looked for.
constexpr std::chrono::milliseconds offer_limit{3000};
constexpr std::chrono::milliseconds offer_step{10};

}  // namespace

OneFetchCopy::~OneFetchCopy() {
    end_tool();
}

bool OneFetchCopy::copy(std::span<const std::uint8_t> secret) {
    end_tool();
    // A wl-copy in the foreground gives no sign once its selection is set,
    // and a chord sent before that would paste whatever the clipboard held.
    // So the clipboard is emptied first and the copy counts as offered once
    // it holds something again; listing the types does not count as the
    // one read.
    if (!tool_succeeded({"wl-copy", "--clear"})) {
        logger()->debug("one-fetch copy: the clipboard could not be emptied");
        return true;
    }
    auto pipe = spawn::make_pipe();
    if (!pipe) return true;
    const std::vector<std::string> args{"wl-copy", "--foreground", "--paste-once", "-n"};
    const auto pid = spawn::start(args, {.input = pipe->first.get()});
    pipe->first.reset();
    if (!pid) {
        logger()->debug("one-fetch copy: wl-copy could not be started (errno {})", pid.error());
        return true;
    }
    tool_ = *pid;
    const bool written = write_all_to_pipe(pipe->second.get(), secret);
    pipe->second.reset();
    if (!written) {
        logger()->debug("one-fetch copy: wl-copy did not take the text");
        end_tool();
        return true;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + offer_limit;
    while (!tool_succeeded({"wl-paste", "--list-types"})) {
        int status = 0;
        const bool tool_ended = ::waitpid(tool_, &status, WNOHANG) == tool_;
        if (tool_ended || clock::now() >= deadline) {
            if (tool_ended) tool_ = -1;
            logger()->debug("one-fetch copy: the copy never reached the clipboard");
            end_tool();
            return true;
        }
        ::poll(nullptr, 0, static_cast<int>(offer_step.count()));
    }
    logger()->debug("one-fetch copy: serving one paste");
    return false;
}

void OneFetchCopy::clear() {
    end_tool();
}

bool OneFetchCopy::wait_fetched(std::chrono::milliseconds limit) {
    if (tool_ <= 0) return false;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    // The tool's end wakes a poll on its pidfd; without one (a kernel before
    // 5.3) it is looked for every few milliseconds.
    const UniqueFd exited = spawn::open_pidfd(tool_);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) break;
        if (exited.valid()) {
            pollfd descriptor{exited.get(), POLLIN, 0};
            const int ready = ::poll(&descriptor, 1, static_cast<int>(std::min<long long>(left, 60'000)));
            if (ready > 0 || (ready < 0 && errno != EINTR)) break;
        } else {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(tool_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == tool_) {
                break;
            }
            ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, offer_step.count())));
        }
    }
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(tool_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != tool_) {
        logger()->debug("one-fetch copy: not read within {} ms; withdrawn", limit.count());
        end_tool();
        return false;
    }
    tool_ = -1;
    const bool read = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    logger()->debug("one-fetch copy: {}", read ? "read once" : "wl-copy failed");
    return read;
}

void OneFetchCopy::end_tool() noexcept {
    if (tool_ <= 0) return;
    ::kill(tool_, SIGTERM);
    static_cast<void>(spawn::wait(tool_));
    tool_ = -1;
}

}  // namespace quillet
