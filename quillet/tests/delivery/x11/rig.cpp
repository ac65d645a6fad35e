/*
 * Starts and supervises child processes over pipes, and builds a private X server on top of that.
 * A child gets a merged environment and pipes for its standard input and output. Reading moves its
 * output through one buffer, from which whole lines are taken and recorded, and the waiting calls
 * loop over that single-line read. Ending a child reaps it and resets its pid, so a later stop
 * signals nothing. The server's display number comes back over a separate inherited pipe, and an
 * empty display string means that startup failed.
 */
#include "rig.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace x11_rig {

namespace {

using clock = std::chrono::steady_clock;

// Keyed by name with the whole "NAME=value" text as the value, so a change replaces the inherited
// entry and a later change beats an earlier one. Only the first '=' splits: "A=b=c" is stored
// under "A".
std::vector<std::string> merged_environment(const std::vector<std::string>& changes) {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        const auto eq = text.find('=');
        if (eq != std::string::npos) vars[text.substr(0, eq)] = text;
    }
    for (const std::string& change : changes) {
        const auto eq = change.find('=');
        if (eq == std::string::npos) {
            vars.erase(change);
        } else {
            vars[change.substr(0, eq)] = change;
        }
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (auto& [name, text] : vars) out.push_back(text);
    return out;
}

}  // namespace

// On a failed pipe or fork the object keeps pid_ at -1, so running() is false and the reading and
// waiting calls return nothing.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool with_stderr) {
    int out_pipe[2];
    int in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return;
    }
    // Everything the child needs is prepared before fork: only
    // async-signal-safe calls happen between fork and exec.
    const std::vector<std::string> environment = merged_environment(env);
    std::vector<char*> args;
    // These pointers borrow from argv and environment, which must stay alive and unchanged until
    // exec.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& var : environment) envp.push_back(const_cast<char*>(var.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy, so descriptors 0 and 1 survive exec while the
        // original pipe ends close.
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        if (with_stderr) dup2(out_pipe[1], 2);
        execvpe(args[0], args.data(), envp.data());
        // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    ::close(out_pipe[1]);
    ::close(in_pipe[0]);
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(in_pipe[1]);
        return;
    }
    pid_ = pid;
    out_fd_ = out_pipe[0];
    in_fd_ = in_pipe[1];
}

Child::~Child() {
    stop();
}

void Child::close_stdin() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
}

// Returns the raw wait status, or -1 when there was no child left to reap. Lines already in
// buffer_ can still be read afterwards.
int Child::stop() {
    close_stdin();
    int status = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Give it a moment to end by itself, then make sure.
        const auto until = clock::now() + std::chrono::seconds(2);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (clock::now() >= until) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(5000);
        }
        pid_ = -1;
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    return status;
}

// Leaves out_fd_ open, so output written before the exit can still be read. The status is raw: an
// exit code of 3 needs WEXITSTATUS to come out as 3.
std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (clock::now() >= deadline) return std::nullopt;
        usleep(10000);
    }
    pid_ = -1;
    return status;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        // Buffered lines come first, even after EOF. With "ready 1\nkey" buffered, "ready 1" is
        // returned and "key" waits for its newline.
        const auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            seen_.push_back(line);
            return line;
        }
        if (out_fd_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd descriptor{out_fd_, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t got = ::read(out_fd_, chunk, sizeof chunk);
        if (got <= 0) {
            ::close(out_fd_);
            out_fd_ = -1;
            // The next pass finds no newline and a closed descriptor, and returns nothing.
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> Child::wait_for(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        // One deadline covers all lines, so a chatty child can't extend the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = read_line(left);
        if (!line) return std::nullopt;
        if (line->rfind(prefix, 0) == 0) return line;
    }
}

std::vector<std::string> Child::drain(std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    const auto deadline = clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return lines;
        auto line = read_line(left);
        if (!line) return lines;
        lines.push_back(*line);
    }
}

Xvfb::Xvfb(std::vector<std::string> extra) {
    int fds[2];
    if (pipe(fds) != 0) return;
    // The write end must survive exec in Xvfb; the read end stays here.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // Arguments from the caller replace this default rather than add to it.
    if (extra.empty()) extra = {"+extension", "XTEST"};
    // -noreset: by default the server resets whenever its last client
    // disconnects, and a client connecting during the reset is dropped.
    std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x720x24",
                                  "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_.emplace(argv);
    ::close(fds[1]);
    // With the parent's write end closed, a server that dies early gives EOF here instead of a
    // full 15 s wait.
    std::string number;
    const auto deadline = clock::now() + std::chrono::seconds(15);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) break;
        pollfd descriptor{fds[0], POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left)) <= 0) break;
        char c = 0;
        if (::read(fds[0], &c, 1) != 1) break;
        // The newline marks the number as complete: "99\n" gives ":99". Leaving the loop any other
        // way keeps display_ empty.
        if (c == '\n') {
            display_ = ":" + number;
            break;
        }
        number.push_back(c);
    }
    ::close(fds[0]);
}

std::string helper(const std::string& name) { return std::string(QUILLET_X11_TEST_BIN) + "/" + name; }

}  // namespace x11_rig
