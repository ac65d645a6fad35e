// SecretBuffer's own memory: its pages are locked (kept out of swap) where
// the locked-memory limit allows, left out of core dumps, and unlocked when
// the buffer lets them go. Read back from the kernel's view of this process
// (/proc/self/smaps and /proc/self/status), not from the code's intent.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "log.hpp"
#include "secret_buffer.hpp"

namespace quillet {
namespace {

// A /proc file's lines (its size is unknown beforehand, so read in pieces).
std::vector<std::string> lines_of(const char* path) {
    std::vector<std::string> lines;
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return lines;
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    std::fclose(file);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The smaps record of the mapping that holds `address`.
struct Mapping {
    std::size_t locked_kb = 0;
    std::string vm_flags;
};

std::optional<Mapping> mapping_of(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    Mapping found;
    for (const std::string& line : lines_of("/proc/self/smaps")) {
        unsigned long start = 0;
        unsigned long end = 0;
        // Header lines ("start-end perms ...") have their first ":" after
        // the first blank; field lines ("Locked:   0 kB") before it.
        if (line.find(':') > line.find(' ') && std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2) {
            if (inside) return found;
            inside = start <= at && at < end;
            continue;
        }
        if (!inside) continue;
        if (line.starts_with("Locked:")) found.locked_kb = std::stoul(line.substr(7));
        if (line.starts_with("VmFlags:")) found.vm_flags = line.substr(8) + " ";
    }
    if (inside) return found;
    return std::nullopt;
}

bool has_flag(const Mapping& m, const std::string& flag) {
    return m.vm_flags.find(" " + flag + " ") != std::string::npos;
}

// VmLck of /proc/self/status, in kB.
std::size_t locked_total_kb() {
    for (const std::string& line : lines_of("/proc/self/status")) {
        if (line.starts_with("VmLck:")) return std::stoul(line.substr(6));
    }
    ADD_FAILURE() << "no VmLck in /proc/self/status";
    return 0;
}

// Whether mlock of `bytes` more is allowed: CAP_IPC_LOCK ignores the limit.
bool may_lock(std::size_t bytes) {
    for (const std::string& line : lines_of("/proc/self/status")) {
        if (line.starts_with("CapEff:")) {
            const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
            if ((caps >> CAP_IPC_LOCK) & 1) return true;
        }
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return false;
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= locked_total_kb() * 1024 + bytes;
}

constexpr std::size_t buffer_capacity = 3 * 4096 + 100;

// AddressSanitizer replaces mlock and munlock with no-ops that report
// success, so the sanitizer build can see the core-dump exclusion but no
// lock; the plain build checks the locks.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool locks_are_real = false;
#else
constexpr bool locks_are_real = true;
#endif

TEST(SecretBufferMemory, PagesAreLockedAndLeftOutOfCoreDumps) {
    ASSERT_TRUE(may_lock(4 * 4096)) << "this machine's limit allows no lock; the lock check cannot run";
    const std::size_t before = locked_total_kb();
    {
        SecretBuffer buffer(buffer_capacity);
        buffer.append("correct horse battery staple");
        const auto mapping = mapping_of(buffer.data());
        ASSERT_TRUE(mapping.has_value());
        EXPECT_TRUE(has_flag(*mapping, "dd")) << "VmFlags:" << mapping->vm_flags;
        if (locks_are_real) {
            EXPECT_TRUE(has_flag(*mapping, "lo")) << "VmFlags:" << mapping->vm_flags;
            EXPECT_GE(mapping->locked_kb, 16U);
            EXPECT_GE(locked_total_kb(), before + 16);
        }
    }
    // Released: the pages are unlocked (and gone).
    EXPECT_EQ(locked_total_kb(), before);
}

TEST(SecretBufferMemory, GrowingMovesTheLockToTheNewBlock) {
    if (!locks_are_real) GTEST_SKIP() << "mlock is a no-op under AddressSanitizer";
    ASSERT_TRUE(may_lock(8 * 4096));
    const std::size_t before = locked_total_kb();
    SecretBuffer buffer(100);
    buffer.append(std::string(5000, 'x'));
    const auto mapping = mapping_of(buffer.data());
    ASSERT_TRUE(mapping.has_value());
    EXPECT_TRUE(has_flag(*mapping, "lo") && has_flag(*mapping, "dd")) << "VmFlags:" << mapping->vm_flags;
    // Only the new block (two pages for 5000 bytes and more) stays locked.
    EXPECT_EQ(locked_total_kb(), before + (buffer.capacity() + 4095) / 4096 * 4);
    buffer.release();
    EXPECT_EQ(locked_total_kb(), before);
}

// Without the right to lock, the buffer still works and the refusal is a
// debug record, not an error. Runs in a child whose limit is 0 and whose
// CAP_IPC_LOCK is dropped, with its standard error in a file.
TEST(SecretBufferMemory, RefusedLockIsLoggedAtDebugLevelAndNotFatal) {
    char log_path[] = "/tmp/quillet-secret-log.XXXXXX";
    const int log_fd = mkstemp(log_path);
    ASSERT_GE(log_fd, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(log_fd, STDERR_FILENO);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (syscall(SYS_capget, &header, caps) != 0) _exit(10);
        caps[CAP_TO_INDEX(CAP_IPC_LOCK)].effective &= ~CAP_TO_MASK(CAP_IPC_LOCK);
        if (syscall(SYS_capset, &header, caps) != 0) _exit(11);
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) _exit(12);
        setenv("QUILLET_LOG", "debug", 1);
        setenv("QUILLET_LOG_STYLE", "plain", 1);
        log::init();
        SecretBuffer buffer(5000);
        buffer.append("hunter2");
        if (buffer.view() != "hunter2") _exit(13);
        const auto mapping = mapping_of(buffer.data());
        if (!mapping) _exit(14);
        if (has_flag(*mapping, "lo") || mapping->locked_kb != 0) _exit(15);
        if (!has_flag(*mapping, "dd")) _exit(16);
        buffer.release();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text;
    for (const std::string& line : lines_of(log_path)) text += line + "\n";
    close(log_fd);
    unlink(log_path);
    if (locks_are_real) {
        EXPECT_NE(text.find("[debug quillet] secret memory: lock of 8192 bytes refused"), std::string::npos)
            << text;
    }
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace quillet
