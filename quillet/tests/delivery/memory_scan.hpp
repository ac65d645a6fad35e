// Looks for a secret's tail in this process's writable memory after a
// delivery: heap, data, every thread's stack (the main thread's included,
// below its stack pointer too), and the libraries' buffers. Read through
// /proc/self/mem, so that unreadable pages are skipped, not faulted on.
//
// The secret is made of `byte_at(i)` for i below `length`: printable bytes
// without a period, spread so that its 40-byte tail occurs nowhere by
// chance. The scan's own scratch space and the needle share one mapping
// that the scan leaves out.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace quillet::testing {

class MemoryScan {
public:
    static constexpr std::size_t tail = 40;  // bytes of the secret's end looked for

    static std::uint8_t byte_at(std::size_t i) {
        std::uint64_t x = (i + 1) * 0x9e3779b97f4a7c15ULL;
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 32;
        return static_cast<std::uint8_t>('!' + x % 90);
    }

    explicit MemoryScan(std::size_t length) {
        own_ = ::mmap(nullptr, scratch_size + tail, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (own_ == MAP_FAILED) {
            own_ = nullptr;
            return;
        }
        auto* bytes = static_cast<std::uint8_t*>(own_);
        for (std::size_t i = 0; i < tail; ++i) bytes[scratch_size + i] = byte_at(length - tail + i);
    }
    ~MemoryScan() {
        if (own_ != nullptr) ::munmap(own_, scratch_size + tail);
    }
    MemoryScan(const MemoryScan&) = delete;
    MemoryScan& operator=(const MemoryScan&) = delete;

    [[nodiscard]] bool ready() const { return own_ != nullptr; }

    // Where the tail occurs: one address per occurrence, with the line of
    // /proc/self/maps it lies in. Nothing when the memory cannot be read.
    struct Hit {
        std::uintptr_t address;
        std::string mapping;
        bool operator==(const Hit&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Hit& hit) {
            return out << std::hex << "0x" << hit.address << std::dec << " in " << hit.mapping;
        }
    };
    [[nodiscard]] std::optional<std::vector<Hit>> occurrences() const {
        const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        if (mem < 0 || own_ == nullptr) return std::nullopt;
        auto* scratch = static_cast<std::uint8_t*>(own_);
        const std::span<const std::uint8_t> needle(scratch + scratch_size, tail);
        const auto own_at = reinterpret_cast<std::uintptr_t>(own_);
        std::vector<Hit> found;
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            unsigned long start = 0;
            unsigned long end = 0;
            char perms[5] = {};
            if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
            if (perms[0] != 'r' || perms[1] != 'w' || (start <= own_at && own_at < end)) continue;
            for (unsigned long at = start; at < end;) {
                const std::size_t want = std::min<std::size_t>(scratch_size, end - at);
                const ssize_t got = ::pread(mem, scratch, want, static_cast<off_t>(at));
                if (got <= 0) break;
                const std::span<const std::uint8_t> chunk(scratch, static_cast<std::size_t>(got));
                for (auto hit = std::search(chunk.begin(), chunk.end(), needle.begin(), needle.end());
                     hit != chunk.end(); hit = std::search(hit + 1, chunk.end(), needle.begin(), needle.end())) {
                    found.push_back({at + static_cast<std::uintptr_t>(hit - chunk.begin()), line});
                }
                // Overlap the next read, for a needle across the boundary.
                at += static_cast<std::size_t>(got) > tail ? static_cast<std::size_t>(got) - tail + 1
                                                           : static_cast<std::size_t>(got);
            }
        }
        ::close(mem);
        return found;
    }

private:
    static constexpr std::size_t scratch_size = std::size_t{1} << 20;
    void* own_ = nullptr;
};

}  // namespace quillet::testing
