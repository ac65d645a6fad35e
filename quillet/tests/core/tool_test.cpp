// The tool runner against real programs: input fed and output read whole,
// every way a run can fail, and no tool left behind after any of them.
#include "tool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "secret_buffer.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

tool::Request sh(std::string script, tool::TimeLimit limit = tool::kNoTimeLimit,
                 std::optional<std::span<const std::uint8_t>> input = std::nullopt) {
    return {.argv = {"sh", "-c", std::move(script)}, .input = input, .time_limit = limit};
}

// Gone: neither running nor a zombie of ours.
bool gone(pid_t pid) {
    return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Tool, FeedsInputAndReadsOutputWhole) {
    // More than a pipe holds each way, so neither side may wait for the other.
    const std::string input(300'000, 'x');
    std::string output;
    const auto run = tool::run_capturing(sh("cat; printf end", 10s, bytes_of(input)), 400'000, output);
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->succeeded());
    EXPECT_EQ(output, input + "end");

    SecretBuffer secret;
    ASSERT_TRUE(tool::run_capturing(sh("printf s3cret"), 64, secret).has_value());
    EXPECT_EQ(secret.view(), "s3cret");
}

TEST(Tool, ExitStatusAndStandardStreams) {
    const auto failed = tool::run(sh("exit 3"));
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->succeeded());
    EXPECT_TRUE(WIFEXITED(failed->status));
    EXPECT_EQ(WEXITSTATUS(failed->status), 3);

    std::string streams;
    ASSERT_TRUE(tool::run_capturing(sh("readlink /proc/self/fd/0; readlink /proc/self/fd/2"), 1000, streams));
    EXPECT_EQ(streams, "/dev/null\n/dev/null\n");
}

TEST(Tool, Failures) {
    struct Case {
        const char* what;
        tool::Request request;
        std::size_t output_limit;
        tool::Failure failure;
    };
    const std::string big(1 << 20, 'y');
    const std::vector<Case> cases{
        {"a program that is not there",
         {.argv = {"no-such-program-here"}, .input = std::nullopt, .time_limit = tool::kNoTimeLimit},
         10,
         tool::Failure::NotStarted},
        {"output past the limit", sh("yes"), 1000, tool::Failure::OutputTooLong},
        {"output one byte past the limit", sh("printf 12345678901"), 10, tool::Failure::OutputTooLong},
        {"a tool that outlives its limit", sh("sleep 30", 200ms), 10, tool::Failure::TimedOut},
        {"a tool that keeps its output open past its limit", sh("echo hi; exec sleep 30", 200ms), 10,
         tool::Failure::TimedOut},
        {"a tool that does not read its input", sh("exit 0", tool::kNoTimeLimit, bytes_of(big)), 10,
         tool::Failure::InputNotTaken},
    };
    for (const Case& c : cases) {
        std::string output;
        const auto started = std::chrono::steady_clock::now();
        const auto run = tool::run_capturing(c.request, c.output_limit, output);
        ASSERT_FALSE(run.has_value()) << c.what;
        EXPECT_EQ(run.error().failure, c.failure) << c.what;
        EXPECT_LE(output.size(), c.output_limit + 1) << c.what;
        // Killed, not waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
    }
    const auto missing = tool::run({.argv = {"no-such-program-here"}, .input = std::nullopt,
                                    .time_limit = tool::kNoTimeLimit});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().error, ENOENT);
}

TEST(Tool, NoToolIsLeftBehind) {
    auto tool = tool::Tool::start(sh("sleep 30"));
    ASSERT_TRUE(tool.has_value());
    const pid_t pid = tool->pid();
    EXPECT_FALSE(tool->wait_for(50ms).has_value()) << "ended while it should still sleep";
    EXPECT_TRUE(tool->running());
    tool->end(SIGTERM);
    EXPECT_FALSE(tool->running());
    EXPECT_TRUE(gone(pid));

    pid_t dropped = 0;
    {
        auto other = tool::Tool::start(sh("sleep 30"), true);
        ASSERT_TRUE(other.has_value());
        dropped = other->pid();
    }
    EXPECT_TRUE(gone(dropped));

    auto timed = tool::Tool::start(sh("sleep 30", 100ms));
    ASSERT_TRUE(timed.has_value());
    const pid_t timed_pid = timed->pid();
    ASSERT_FALSE(timed->finish().has_value());
    EXPECT_TRUE(gone(timed_pid));
}

TEST(Tool, FeedThenWaitForTheEnd) {
    // A tool that reads all of its input and then runs on, as a clipboard
    // server does until its one read.
    auto tool = tool::Tool::start(sh("cat >/dev/null; sleep 0.2; exit 7", 5s, bytes_of("login")));
    ASSERT_TRUE(tool.has_value());
    ASSERT_TRUE(tool->feed().has_value());
    const auto exit = tool->wait_for(5s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(WEXITSTATUS(exit->status), 7);
    EXPECT_FALSE(tool->running());
}

TEST(Tool, NoSigpipeWhenTheToolIgnoresItsInput) {
    // Run twice: a SIGPIPE would end this test program the first time.
    const std::string big(1 << 20, 'z');
    for (int i = 0; i < 2; ++i) {
        const auto run = tool::run(sh("exec </dev/null; sleep 0.05", 5s, bytes_of(big)));
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(run.error().failure, tool::Failure::InputNotTaken);
    }
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace quillet
