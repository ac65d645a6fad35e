#include "one_fetch_copy.hpp"

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "log.hpp"

namespace quillet {

namespace {

using clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() {
    return log::get("quillet::clipboard");
}

// How long the copy may take to reach the compositor, and how often it is
// looked for. Every tool run of the copy counts against the same limit.
constexpr std::chrono::milliseconds offer_limit{3000};
constexpr std::chrono::milliseconds offer_step{10};

std::chrono::milliseconds left_until(clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()));
}

// Runs a tool with no input to its end, within what is left of the offer
// limit; true when it exited with status 0.
bool exited_cleanly(std::vector<std::string> argv, clock::time_point deadline) {
    const auto run = tool::run({.argv = std::move(argv), .input = std::nullopt, .time_limit = left_until(deadline)});
    return run && run->succeeded();
}

}  // namespace

OneFetchCopy::~OneFetchCopy() {
    end_tool();
}

CopyOutcome OneFetchCopy::copy(std::span<const std::uint8_t> secret) {
    end_tool();
    const auto deadline = clock::now() + offer_limit;
    // A wl-copy in the foreground gives no sign once its selection is set,
    // and a chord sent before that would paste whatever the clipboard held.
    // So the clipboard is emptied first and the copy counts as offered once
    // it holds something again; listing the types does not count as the
    // one read.
    if (!exited_cleanly({"wl-copy", "--clear"}, deadline)) {
        logger()->debug("one-fetch copy: the clipboard could not be emptied");
        return CopyOutcome::Failed;
    }
    auto started = tool::Tool::start({.argv = {"wl-copy", "--foreground", "--paste-once", "-n"},
                                      .input = secret,
                                      .time_limit = left_until(deadline)});
    if (!started) {
        logger()->debug("one-fetch copy: wl-copy could not be started (errno {})", started.error().error);
        return CopyOutcome::Failed;
    }
    tool_ = std::move(*started);
    if (!tool_->feed()) {
        logger()->debug("one-fetch copy: wl-copy did not take the text");
        end_tool();
        return CopyOutcome::Failed;
    }
    while (!exited_cleanly({"wl-paste", "--list-types"}, deadline)) {
        const bool tool_ended = tool_->wait_for(std::chrono::milliseconds(0)).has_value();
        if (tool_ended || clock::now() >= deadline) {
            logger()->debug("one-fetch copy: the copy never reached the clipboard");
            end_tool();
            return CopyOutcome::Failed;
        }
        ::poll(nullptr, 0, static_cast<int>(offer_step.count()));
    }
    logger()->debug("one-fetch copy: serving one paste");
    return CopyOutcome::Copied;
}

void OneFetchCopy::clear() {
    end_tool();
}

bool OneFetchCopy::wait_fetched(std::chrono::milliseconds limit) {
    if (!tool_ || !tool_->running()) return false;
    const std::optional<tool::Exit> exit = tool_->wait_for(limit);
    if (!exit) {
        logger()->debug("one-fetch copy: not read within {} ms; withdrawn", limit.count());
        end_tool();
        return false;
    }
    tool_.reset();
    const bool read = exit->succeeded();
    logger()->debug("one-fetch copy: {}", read ? "read once" : "wl-copy failed");
    return read;
}

void OneFetchCopy::end_tool() noexcept {
    if (!tool_) return;
    tool_->end(SIGTERM);
    tool_.reset();
}

}  // namespace quillet
