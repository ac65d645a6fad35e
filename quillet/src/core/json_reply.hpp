// Reading the JSON replies of compositor IPC without exceptions.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace quillet::json_reply {

// The parsed document, or absent when `text` is not valid JSON.
[[nodiscard]] inline std::optional<nlohmann::json> parse(std::string_view text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The member `key` of `object`, or null when `object` is not an object or
// has no such member.
inline const nlohmann::json* field(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace quillet::json_reply
