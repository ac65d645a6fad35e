/*
 * Joins prefix, text and line feed in one string so that a single fwrite carries them.
 */
#include "user_message.hpp"

#include <string>

namespace quillet {

void write_user_message(std::string_view text, std::FILE* stream) {
    std::string line = "quillet: ";
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace quillet
