#include "rfc3339.hpp"

#include <cstdio>

namespace vistrel {

std::string format_timestamp(std::time_t seconds, long nanoseconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char date[96];
    std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::string text = date;
    char fraction[32] = "";
    if (nanoseconds == 0) {
    } else if (nanoseconds % 1000000 == 0) {
        std::snprintf(fraction, sizeof fraction, ".%03ld", nanoseconds / 1000000);
    } else if (nanoseconds % 1000 == 0) {
        std::snprintf(fraction, sizeof fraction, ".%06ld", nanoseconds / 1000);
    } else {
        std::snprintf(fraction, sizeof fraction, ".%09ld", nanoseconds);
    }
    return text + fraction + "+00:00";
}

std::string current_timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return format_timestamp(now.tv_sec, now.tv_nsec);
}

}  // namespace vistrel
