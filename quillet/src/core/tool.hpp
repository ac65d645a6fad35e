// Running an outside program (gpg, gpgconf, wl-copy, wl-paste, xclip) to
// its end: started through PATH with this process's environment, standard
// input fed from our bytes or the null device, standard output read up to a
// limit or sent to the null device, standard error on the null device, and
// waited for within a time limit. On a time-out, an over-long output or any
// failure on our side the tool is killed and reaped; a tool is never left
// behind and never ends this process through SIGPIPE.
//
// Every caller says how long a tool may take; `kNoTimeLimit` is the explicit
// choice of waiting for as long as the tool runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "unique_fd.hpp"

namespace quillet::tool {

using TimeLimit = std::optional<std::chrono::milliseconds>;
inline constexpr TimeLimit kNoTimeLimit = std::nullopt;

// Why a run did not give an exit status.
enum class Failure : std::uint8_t {
    NotStarted,     // a pipe or the process could not be made (`error` has the errno)
    InputNotTaken,  // the tool ended or broke its pipe before reading all of its input
    OutputTooLong,  // it wrote more than the caller's limit
    ReadFailed,     // its output could not be read
    TimedOut,       // it outlived the time limit
    WaitFailed,     // its end could not be waited for
};

struct Error {
    Failure failure;
    int error = 0;  // the errno, for NotStarted
};

// How the tool ended: its wait status.
struct Exit {
    int status = 0;
    // Exited by itself with status 0.
    [[nodiscard]] bool succeeded() const noexcept;
};

struct Request {
    std::vector<std::string> argv;
    // Written to its standard input, which is then closed; without it the
    // tool reads the null device.
    std::optional<std::span<const std::uint8_t>> input;
    TimeLimit time_limit = kNoTimeLimit;
};

// Where standard output goes while the tool runs: `room` gives space for at
// least one more byte past `filled` (never more than `limit` in all), the
// tool's bytes land there, and `filled` counts them.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual std::span<std::uint8_t> room(std::size_t filled, std::size_t limit) = 0;
    virtual void done(std::size_t filled) = 0;
};

// A tool that has been started. It runs until `finish` or `end`; dropping it
// ends it (SIGKILL) and reaps it.
class Tool {
public:
    // Starts the tool; with `capture_output`, its standard output is a pipe
    // that `finish` reads, else the null device.
    [[nodiscard]] static std::expected<Tool, Error> start(const Request& request, bool capture_output = false);

    Tool(Tool&& other) noexcept;
    Tool& operator=(Tool&& other) noexcept;
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;
    ~Tool();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    [[nodiscard]] bool running() const noexcept { return pid_ > 0; }

    // Feeds the request's input, reads the output into `output` (when the
    // tool was started capturing it; at most `output_limit` bytes), waits for
    // the end; all within the request's time limit, counted from the start.
    // The tool is gone afterwards, whatever the result.
    [[nodiscard]] std::expected<Exit, Error> finish(OutputSink* output = nullptr, std::size_t output_limit = 0);

    // Waits at most `limit` for the tool to end by itself (after `feed`);
    // absent when it still runs then, and it goes on running.
    [[nodiscard]] std::optional<Exit> wait_for(std::chrono::milliseconds limit);

    // Writes the request's input and closes the pipe, within the time limit;
    // for a tool that keeps running after it has read its input.
    [[nodiscard]] std::expected<void, Error> feed();

    // Ends the tool with `signal` and reaps it; nothing when it is gone.
    void end(int signal) noexcept;

private:
    Tool(pid_t pid, UniqueFd input, UniqueFd output, std::optional<std::span<const std::uint8_t>> bytes,
         TimeLimit limit) noexcept;
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> deadline() const;
    // Writes the input and reads the output until both pipes are done;
    // whether the tool took all of its input. Ends the tool on a failure.
    [[nodiscard]] std::expected<bool, Error> finish_io(OutputSink* output, std::size_t output_limit);

    pid_t pid_ = -1;
    UniqueFd input_;
    UniqueFd output_;
    std::optional<std::span<const std::uint8_t>> bytes_;
    TimeLimit limit_;
    std::chrono::steady_clock::time_point started_;
};

// Runs a tool to its end with standard output on the null device.
[[nodiscard]] std::expected<Exit, Error> run(const Request& request);

// Runs a tool to its end with its standard output read into `output`
// (std::string, std::vector<std::uint8_t> or SecretBuffer): at most
// `output_limit` bytes, more ends the tool and fails with OutputTooLong.
template <class Bytes>
[[nodiscard]] std::expected<Exit, Error> run_capturing(const Request& request, std::size_t output_limit,
                                                       Bytes& output);

// The output sink for a resizable byte container.
template <class Bytes>
class BytesSink final : public OutputSink {
public:
    explicit BytesSink(Bytes& bytes) : bytes_(bytes) { bytes_.resize(0); }
    std::span<std::uint8_t> room(std::size_t filled, std::size_t limit) override {
        if (filled == bytes_.size()) {
            const std::size_t grown = filled < 2048 ? 4096 : filled * 2;
            bytes_.resize(std::min(limit, grown));
        }
        return {reinterpret_cast<std::uint8_t*>(bytes_.data()) + filled, bytes_.size() - filled};
    }
    void done(std::size_t filled) override { bytes_.resize(filled); }

private:
    Bytes& bytes_;
};

template <class Bytes>
std::expected<Exit, Error> run_capturing(const Request& request, std::size_t output_limit, Bytes& output) {
    auto tool = Tool::start(request, true);
    if (!tool) return std::unexpected(tool.error());
    BytesSink<Bytes> sink(output);
    return tool->finish(&sink, output_limit);
}

}  // namespace quillet::tool
