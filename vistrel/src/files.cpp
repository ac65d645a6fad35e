#include "files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace vistrel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() { (void)close(); }

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    const int fd = release();
    // Linux releases the descriptor even when close reports an error: never retry.
    return ::close(fd) == 0 ? 0 : errno;
}

std::string unique_token() {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        // Uniqueness is enforced by O_EXCL anyway; this only keeps retries rare.
        constexpr std::uint64_t mix1 = 0x9E3779B97F4A7C15U;
        constexpr std::uint64_t mix2 = 0xBF58476D1CE4E5B9U;
        bits = static_cast<std::uint64_t>(getpid()) * mix1 ^
               static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               counter.fetch_add(1) * mix2;
    }
    std::string token;
    for (int i = 0; i < 8; ++i) {
        token.push_back(alphabet[bits % alphabet.size()]);
        bits /= alphabet.size();
    }
    return token;
}

std::expected<CreatedFile, int> create_unique_file(const std::filesystem::path& dir, std::string_view prefix,
                                                  std::string_view suffix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path path = dir / (std::string(prefix) + unique_token() + std::string(suffix));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return CreatedFile{UniqueFd(fd), std::move(path)};
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace vistrel
