#pragma once

#include "http.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vistrel {

// One self-erasing status line on a terminal: bytes so far, total when known, rate.
class TerminalProgress final : public TransferProgress {
public:
    explicit TerminalProgress(int fd);
    ~TerminalProgress() override;
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    // A display on standard error when it is a terminal, else nothing: piped or
    // redirected output never sees a progress line.
    [[nodiscard]] static std::unique_ptr<TerminalProgress> for_stderr();

    void update(std::uint64_t received, std::uint64_t total) override;

    // "1.5 MiB", "512 B"
    [[nodiscard]] static std::string human_size(double bytes);

private:
    void write_text(const std::string& text) const;

    int fd_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_draw_{};
    bool drawn_ = false;
};

}  // namespace vistrel
