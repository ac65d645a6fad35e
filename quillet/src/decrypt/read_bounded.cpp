#include "read_bounded.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "unique_fd.hpp"
#include "fd_io.hpp"

namespace quillet {

std::optional<std::vector<std::uint8_t>> read_bounded(const std::filesystem::path& path, std::size_t limit) {
    // Non-blocking, so that a FIFO planted under the name is refused by the
    // type check below instead of hanging the open until a writer comes.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (limit == 0) return std::nullopt;

    const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
    const auto hinted = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1;
    auto bytes = read_up_to<std::vector<std::uint8_t>>(fd.get(), cap, std::max<std::size_t>(hinted, 4096));
    if (!bytes || bytes->empty() || bytes->size() > limit) return std::nullopt;
    return bytes;
}

}  // namespace quillet
