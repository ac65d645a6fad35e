// The descriptor loops: whole writes and bounded reads, and a pipe whose
// reader has gone away failing as EPIPE instead of ending the program.
#include "fd_io.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace quillet {
namespace {

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    void close_read() {
        ::close(read_end);
        read_end = -1;
    }
    void close_write() {
        ::close(write_end);
        write_end = -1;
    }
};

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// More than a pipe holds, so the writer must loop while the reader reads.
TEST(FdIo, WholeWriteAndBoundedRead) {
    Pipe pipe;
    ASSERT_GE(pipe.read_end, 0);
    const auto sent = pattern(300 * 1024);
    std::thread writer([&] {
        EXPECT_TRUE(write_all_to_pipe(pipe.write_end, sent));
        pipe.close_write();
    });
    const auto first = read_up_to<std::vector<std::uint8_t>>(pipe.read_end, 1000, 16);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, std::vector<std::uint8_t>(sent.begin(), sent.begin() + 1000));
    const auto rest = read_up_to<std::vector<std::uint8_t>>(pipe.read_end, sent.size());
    writer.join();
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->size(), sent.size() - 1000) << "the read stops at end of file, below its limit";
    EXPECT_TRUE(std::equal(rest->begin(), rest->end(), sent.begin() + 1000));
}

// Without the block the default SIGPIPE action would end this test program.
TEST(FdIo, PipeWithoutReaderFailsAsEpipeAndLeavesNoSignal) {
    Pipe pipe;
    pipe.close_read();
    const auto bytes = pattern(64);
    errno = 0;
    EXPECT_FALSE(write_all_to_pipe(pipe.write_end, bytes));
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(sigpipe_pending()) << "the SIGPIPE of the failed write was taken back";

    // A mask the caller set stays as it was.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &before), 0);
    EXPECT_FALSE(write_all_to_pipe(pipe.write_end, bytes));
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGPIPE), 1);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
}

// A socket whose peer is gone fails without a signal through MSG_NOSIGNAL,
// with no block held.
TEST(FdIo, SocketWithoutPeerFailsWithoutSignal) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    EXPECT_FALSE(write_all(fds[0], pattern(16)));
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(sigpipe_pending());
    ::close(fds[0]);
}

TEST(FdIo, DrainReadsToTheEnd) {
    Pipe pipe;
    ASSERT_TRUE(write_all(pipe.write_end, pattern(5000)));
    pipe.close_write();
    EXPECT_TRUE(drain(pipe.read_end));
    char byte;
    EXPECT_EQ(::read(pipe.read_end, &byte, 1), 0);
}

}  // namespace
}  // namespace quillet
