// The resident memory of a running process, for the start-up benchmark: read
// while the program's window is up, before the timer ends it.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace quillet::bench {

// VmRSS of /proc/PID/status in KiB, or -1 when it cannot be read.
inline long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace quillet::bench
