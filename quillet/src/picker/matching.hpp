// Matching and ranking of store entries against the query typed in the
// picker.
//
// A query's terms are its pieces between runs of Unicode white space. Each
// term must match, in order, as a greedy subsequence of the name's
// characters (ASCII letters compare case-insensitively, nothing else is
// folded), and every term after the first must begin in a later path
// component than the previous one ended, i.e. after a "/". Positions are
// code-point positions in the name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store_index.hpp"

namespace quillet {

inline constexpr std::int64_t component_start_bonus = 10;
inline constexpr std::int64_t adjacency_bonus = 5;
inline constexpr std::int64_t separator_penalty = 1;

// Full Unicode lower-casing in ICU's root locale, whatever the locale says;
// ill-formed UTF-8 is repaired first (U+FFFD).
[[nodiscard]] std::string unicode_lower(std::string_view text);

// The matched code-point positions, strictly increasing, one per character
// of every term; nothing when the name does not match. A query without
// terms matches every name with no positions. Both texts are UTF-8.
[[nodiscard]] std::optional<std::vector<std::size_t>> match_indices(std::string_view query, std::string_view name);

// The same match for the label of an item of an entry ("one-time code",
// "security question"): the label is one piece of text, not a path, so the
// terms only have to follow each other, in order, anywhere in it. Matched
// positions as for `match_indices`.
[[nodiscard]] std::optional<std::vector<std::size_t>> match_label_indices(std::string_view query,
                                                                          std::string_view label);

// The score of one match of `name` (higher is better): +10 per matched
// character that starts a path component, +5 per matched character right
// after the previous one, -1 per skipped character between two matched ones
// that is not an ASCII letter or digit.
std::int64_t match_score(std::span<const std::size_t> positions, std::string_view name);

// Indices into `entries` of the entries matching `query`, best first: the
// query is lower-cased by the full Unicode rules, matches are ordered by
// descending score, then by name (UTF-8 bytes); both sorts are stable. A
// query without terms gives every entry, by name.
std::vector<std::size_t> ranked_indices(std::span<const StoreEntry> entries, std::string_view query);

// The same ranking over entries that arrive over time, with per-entry work
// done once on arrival instead of on every keystroke. Feed it every entry
// that is appended to the picker's list, in the same order; its indices are
// then indices into that list, and its results equal `ranked_indices`.
class Ranker {
public:
    Ranker();
    ~Ranker();
    Ranker(Ranker&&) noexcept;
    Ranker& operator=(Ranker&&) noexcept;
    Ranker(const Ranker&) = delete;
    Ranker& operator=(const Ranker&) = delete;

    void append(std::span<const StoreEntry> entries);
    [[nodiscard]] std::size_t size() const noexcept;

    // Not const: the name order of entries appended since the last call is
    // merged in here, once.
    std::vector<std::size_t> ranked_indices(std::string_view query);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillet
