#include "progress.hpp"

#include "files.hpp"

#include <unistd.h>

#include <cstdio>

namespace vistrel {

namespace {
constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr const char* erase_line = "\r\x1b[K";
}  // namespace

TerminalProgress::TerminalProgress(int fd) : fd_(fd), started_(std::chrono::steady_clock::now()) {}

TerminalProgress::~TerminalProgress() {
    if (drawn_) write_text(erase_line);
}

std::unique_ptr<TerminalProgress> TerminalProgress::for_stderr() {
    if (isatty(STDERR_FILENO) != 1) return nullptr;
    return std::make_unique<TerminalProgress>(STDERR_FILENO);
}

std::string TerminalProgress::human_size(double bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024.0 && unit + 1 < std::size(units)) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    }
    return text;
}

void TerminalProgress::update(std::uint64_t received, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (received == 0 || (drawn_ && now - last_draw_ < redraw_interval)) return;
    last_draw_ = now;
    drawn_ = true;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    std::string text = std::string(erase_line) + "Downloading " + human_size(static_cast<double>(received));
    if (total > 0) text += " / " + human_size(static_cast<double>(total));
    if (seconds > 0.0) text += " (" + human_size(static_cast<double>(received) / seconds) + "/s)";
    write_text(text);
}

void TerminalProgress::write_text(const std::string& text) const {
    // A terminal that went away must not end the download.
    (void)write_all(fd_, text);
}

}  // namespace vistrel
