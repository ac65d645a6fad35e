// Outside programs (gpg, gpgconf) run with standard input and standard error
// on the null device and standard output captured through a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.hpp"

namespace quillet::pass_decrypt {

// A started child whose standard output is being captured. If it is dropped
// before `finish`, the child is killed and waited for.
class Capture {
public:
    // Starts `argv[0]` found through PATH with the given arguments and the
    // program's own environment; absent when it cannot be started.
    [[nodiscard]] static std::optional<Capture> start(const std::vector<std::string>& argv);

    Capture(Capture&& other) noexcept;
    Capture& operator=(Capture&&) = delete;
    ~Capture();

    // Reads standard output until end of file but at most `limit` bytes, then
    // waits. Present only when the output was read whole within the limit and
    // the child exited with status 0; on overflow the child is killed first.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> finish(std::size_t limit);

private:
    Capture(int pid, UniqueFd output) noexcept : pid_(pid), output_(std::move(output)) {}
    void kill_and_wait() noexcept;
    [[nodiscard]] bool wait() noexcept;
    int pid_;
    UniqueFd output_;
};

// Runs `argv[0]` found through PATH with the given arguments and the
// program's own environment, and reads its standard output until end of file
// but at most `limit` bytes. Present only when the program started, its
// output was read whole within the limit, and it exited with status 0. On
// overflow the child is killed; it is waited for on every path.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> capture_output(const std::vector<std::string>& argv,
                                                        std::size_t limit);

}  // namespace quillet::pass_decrypt
