// Child processes: a pidfd that wakes a poll exactly when the child ends.
#include "spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

namespace quillet {
namespace {

TEST(Spawn, PidfdBecomesReadableWhenTheChildEnds) {
    auto pipe = spawn::make_pipe();
    ASSERT_TRUE(pipe.has_value());
    // The child waits for the end of its input, so it is alive until we close it.
    const auto pid = spawn::start({"cat"}, {.input = pipe->first.get()});
    ASSERT_TRUE(pid.has_value());
    pipe->first.reset();

    const UniqueFd exited = spawn::open_pidfd(*pid);
    ASSERT_TRUE(exited.valid()) << "pidfd_open failed: kernels before 5.3 are not expected here";
    EXPECT_NE(::fcntl(exited.get(), F_GETFD) & FD_CLOEXEC, 0);

    pollfd running{exited.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&running, 1, 50), 0) << "readable while the child still runs";

    pipe->second.reset();
    pollfd ended{exited.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 10'000), 1);
    EXPECT_TRUE(ended.revents & POLLIN);

    const auto status = spawn::wait(*pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(Spawn, PidfdOfNoProcessIsInvalid) {
    // PID 0 never names a process that a pidfd can refer to.
    EXPECT_FALSE(spawn::open_pidfd(0).valid());
}

}  // namespace
}  // namespace quillet
