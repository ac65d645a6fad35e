// Test rig for the X11 tests: child processes with a readable standard
// output, and a private Xvfb server found through -displayfd.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace x11_rig {

// A child process started with fork/exec; its standard output is a pipe the
// test reads line by line. The destructor ends it (SIGTERM, then SIGKILL)
// and waits for it, so no test leaves a process behind.
class Child {
public:
    // `env` entries ("NAME=value") are added to (or replace) the test's own
    // environment; an entry "NAME" alone removes the variable. With
    // `with_stderr` the child's standard error joins the same pipe.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          bool with_stderr = false);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] bool running() const { return pid_ > 0; }
    [[nodiscard]] int pid() const { return pid_; }

    // The next line of standard output, or nothing when none came in time
    // or the child closed its output.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads lines until one starts with `prefix`; returns it.
    std::optional<std::string> wait_for(const std::string& prefix,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every line that arrives within `timeout` (reading stops at EOF).
    std::vector<std::string> drain(std::chrono::milliseconds timeout);
    // Lines read so far, including those `wait_for` skipped.
    [[nodiscard]] const std::vector<std::string>& seen() const { return seen_; }

    // Closes the child's standard input (the test clients end on EOF).
    void close_stdin();
    // Ends the child and returns its wait status.
    int stop();
    // Waits for the child to end by itself; its wait status, or nothing
    // when it is still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    int pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    std::string buffer_;
    std::vector<std::string> seen_;
};

// A private Xvfb on a free display number, with XTEST unless `extra`
// arguments say otherwise.
class Xvfb {
public:
    explicit Xvfb(std::vector<std::string> extra = {});
    [[nodiscard]] bool ok() const { return !display_.empty(); }
    // ":N"
    [[nodiscard]] const std::string& display() const { return display_; }
    // Ends the server now: every client loses its connection.
    void stop() {
        if (server_) server_->stop();
    }

private:
    std::optional<Child> server_;
    std::string display_;
};

// Path of a helper program built next to the tests.
std::string helper(const std::string& name);

}  // namespace x11_rig
