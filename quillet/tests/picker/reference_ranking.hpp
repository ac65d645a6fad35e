// The ranking written the plain way, character by character, straight from
// the rules: match_indices and match_score per entry, then one stable sort.
// The tests and the benchmark hold the fast byte-wise rankings against it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "matching.hpp"
#include "store_index.hpp"

namespace quillet::testing {

inline std::vector<std::size_t> reference_ranked_indices(std::span<const StoreEntry> entries, std::string_view query) {
    // ICU's root locale through its C++ string class: the same mapping as
    // the program's, reached another way.
    std::string folded;
    icu::UnicodeString::fromUTF8(icu::StringPiece(query.data(), static_cast<std::int32_t>(query.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(folded);
    std::vector<std::pair<std::size_t, std::int64_t>> kept;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (folded.empty()) {
            kept.emplace_back(i, 0);
        } else if (auto positions = match_indices(folded, entries[i].name)) {
            kept.emplace_back(i, match_score(*positions, entries[i].name));
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return std::string_view(entries[a.first].name) < std::string_view(entries[b.first].name);
    });
    std::vector<std::size_t> result;
    for (const auto& k : kept) result.push_back(k.first);
    return result;
}

}  // namespace quillet::testing
