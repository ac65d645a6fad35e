// Reading environment variables the way start-up needs them.
#pragma once

#include <optional>
#include <string>

namespace quillet {

// The variable's value when it is set and valid UTF-8, else nothing.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// The variable's value as it stands, for values that need not be text
// (paths); nothing when unset.
[[nodiscard]] std::optional<std::string> env_bytes(const char* name);

// Whether the variable is set, to any value (even empty or not UTF-8).
[[nodiscard]] bool env_is_set(const char* name) noexcept;

}  // namespace quillet
