// What quillet says to its user on standard error: one line, "quillet: "
// and the text. quillet usually runs from a key binding without a terminal,
// so whatever needs an answer is also shown in a window (error_window.hpp).
#pragma once

#include <cstdio>
#include <string_view>

namespace quillet {

// Writes "quillet: " + text + "\n" to `stream` (standard error unless a test
// gives another) as one write, and flushes it.
void write_user_message(std::string_view text, std::FILE* stream = stderr);

}  // namespace quillet
