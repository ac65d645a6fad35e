#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vistrel {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    [[nodiscard]] int get() const { return fd_; }
    int release();
    // Closes now and returns 0 or the errno of close.
    int close();

private:
    int fd_ = -1;
};

struct CreatedFile {
    UniqueFd fd;
    std::filesystem::path path;
};

// A few random letters and digits that make a temporary name unique.
[[nodiscard]] std::string unique_token();

// Creates a new file named prefix + token + suffix in dir (never an existing one),
// with permission bits 0666 reduced by the umask. Returns the errno on failure.
[[nodiscard]] std::expected<CreatedFile, int> create_unique_file(const std::filesystem::path& dir,
                                                                std::string_view prefix, std::string_view suffix);

// Writes every byte, retrying short writes and interruptions; 0 or the errno.
[[nodiscard]] int write_all(int fd, std::string_view bytes);

}  // namespace vistrel
