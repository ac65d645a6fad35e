#include "secret_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.hpp"

namespace quillet::secret_buffer_detail {

namespace {

std::size_t page_rounded(std::size_t bytes) noexcept {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

void log_refusal(const char* what, std::size_t bytes, int error) noexcept {
    try {
        log::get("quillet")->debug("secret memory: {} of {} bytes refused: {}", what, bytes,
                                   std::strerror(error));
    } catch (...) {
        // Diagnostics never stop the program.
    }
}

}  // namespace

void* locked_allocate(std::size_t bytes) noexcept {
    if (bytes == 0) bytes = 1;
    const std::size_t length = page_rounded(bytes);
    void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    if (::madvise(block, length, MADV_DONTDUMP) != 0) log_refusal("core dump exclusion", length, errno);
    // Over RLIMIT_MEMLOCK (without CAP_IPC_LOCK) the lock fails; the secret
    // may then reach swap, which is no reason to refuse the user.
    if (::mlock(block, length) != 0) log_refusal("lock", length, errno);
    return block;
}

void locked_deallocate(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes == 0) bytes = 1;
    const std::size_t length = page_rounded(bytes);
    // munlock of pages that were never locked does no harm.
    ::munlock(block, length);
    ::munmap(block, length);
}

}  // namespace quillet::secret_buffer_detail
