#pragma once

#include <ctime>
#include <string>

namespace vistrel {

// RFC 3339 UTC text with "+00:00" and a fraction of 0, 3, 6 or 9 digits.
[[nodiscard]] std::string format_timestamp(std::time_t seconds, long nanoseconds);
[[nodiscard]] std::string current_timestamp();

}  // namespace vistrel
