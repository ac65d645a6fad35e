/*
 * Copies each value out of the storage getenv points to, so the result outlives later environment
 * changes; a variable set to nothing yields an empty string, not absence.
 */
#include "environment.hpp"

#include <cstdlib>

#include "utf8.hpp"

namespace quillet {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> env_bytes(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool env_is_set(const char* name) noexcept { return std::getenv(name) != nullptr; }

}  // namespace quillet
