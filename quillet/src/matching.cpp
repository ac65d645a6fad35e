#include "matching.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include <glib.h>

#include "utf8.hpp"

namespace quillet {

namespace {

constexpr char32_t fold_ascii(char32_t c) noexcept { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

constexpr bool is_ascii_alnum(char32_t c) noexcept {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

std::u32string decode_all(std::string_view text) {
    std::u32string chars;
    chars.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) chars.push_back(decode_utf8(text, pos));
    return chars;
}

// Terms as their UTF-8 texts: the pieces between runs of Unicode white space.
std::vector<std::string_view> split_terms(std::string_view query) {
    std::vector<std::string_view> terms;
    std::size_t term_start = 0;
    bool in_term = false;
    for (std::size_t pos = 0; pos < query.size();) {
        const std::size_t char_start = pos;
        const char32_t c = decode_utf8(query, pos);
        if (is_unicode_white_space(c)) {
            if (in_term) terms.push_back(query.substr(term_start, char_start - term_start));
            in_term = false;
        } else if (!in_term) {
            term_start = char_start;
            in_term = true;
        }
    }
    if (in_term) terms.push_back(query.substr(term_start));
    return terms;
}

struct GFreeDeleter {
    void operator()(gchar* text) const noexcept { g_free(text); }
};
using GString = std::unique_ptr<gchar, GFreeDeleter>;

// Full Unicode lower-casing (GLib's tables, e.g. "É" -> "é", "İ" -> "i̇").
// The search field only ever holds UTF-8; anything else is first repaired
// with U+FFFD so GLib never reads malformed input.
std::string unicode_lower(std::string_view text) {
    GString repaired;
    const gchar* input = text.data();
    auto length = static_cast<gssize>(text.size());
    if (!is_valid_utf8(text)) {
        repaired.reset(g_utf8_make_valid(text.data(), length));
        input = repaired.get();
        length = -1;
    }
    const GString lowered(g_utf8_strdown(input, length));
    return lowered ? std::string(lowered.get()) : std::string();
}

bool name_less(std::string_view a, std::string_view b) noexcept { return a < b; }

// Below every real score: a name has fewer characters than this.
constexpr std::int64_t no_match = std::numeric_limits<std::int64_t>::min();

}  // namespace

std::optional<std::vector<std::size_t>> match_indices(std::string_view query, std::string_view name) {
    const std::vector<std::string_view> terms = split_terms(query);
    const std::u32string chars = decode_all(name);
    std::vector<std::size_t> positions;
    std::size_t start = 0;
    bool have_previous = false;
    std::size_t previous_last = 0;
    for (std::string_view term_text : terms) {
        const std::u32string term = decode_all(term_text);
        std::size_t i = 0;
        std::size_t first = 0;
        std::size_t last = 0;
        // Characters after the term is complete would only be walked, never
        // compared, so the walk may stop there.
        for (std::size_t p = start; p < chars.size() && i < term.size(); ++p) {
            if (fold_ascii(chars[p]) == fold_ascii(term[i])) {
                positions.push_back(p);
                if (i == 0) first = p;
                last = p;
                ++i;
            }
        }
        if (i < term.size()) return std::nullopt;
        if (have_previous) {
            const auto begin = chars.begin() + static_cast<std::ptrdiff_t>(previous_last + 1);
            const auto end = chars.begin() + static_cast<std::ptrdiff_t>(first);
            if (std::find(begin, end, U'/') == end) return std::nullopt;
        }
        have_previous = true;
        previous_last = last;
        start = last + 1;
    }
    return positions;
}

std::int64_t match_score(std::span<const std::size_t> positions, std::string_view name) {
    const std::u32string chars = decode_all(name);
    std::int64_t score = 0;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const std::size_t p = positions[k];
        if (p >= chars.size()) break;  // not a match of this name
        if (p == 0 || chars[p - 1] == U'/') score += component_start_bonus;
        if (k == 0) continue;
        const std::size_t q = positions[k - 1];
        if (p == q + 1) {
            score += adjacency_bonus;
        } else {
            for (std::size_t r = q + 1; r < p; ++r) {
                if (!is_ascii_alnum(chars[r])) score -= separator_penalty;
            }
        }
    }
    return score;
}

std::vector<std::size_t> ranked_indices(std::span<const StoreEntry> entries, std::string_view query) {
    const std::string folded = unicode_lower(query);
    std::vector<std::size_t> result;
    if (folded.empty()) {
        result.resize(entries.size());
        std::iota(result.begin(), result.end(), std::size_t{0});
        std::stable_sort(result.begin(), result.end(), [&](std::size_t a, std::size_t b) {
            return name_less(entries[a].name, entries[b].name);
        });
        return result;
    }
    std::vector<std::pair<std::size_t, std::int64_t>> kept;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (auto positions = match_indices(folded, entries[i].name)) {
            kept.emplace_back(i, match_score(*positions, entries[i].name));
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return name_less(entries[a.first].name, entries[b.first].name);
    });
    result.reserve(kept.size());
    for (const auto& [index, score] : kept) result.push_back(index);
    return result;
}

// ---------------------------------------------------------------------------
// Ranker: the same results as `ranked_indices`, computed on UTF-8 bytes.
//
// Working on bytes is exact here: an ASCII byte is always a whole character
// in UTF-8, ASCII folding never touches other bytes, a lead byte (>= 0xC0)
// only ever starts a character, and "/" and ASCII letters and digits are
// single bytes. So a character of the query matches where its bytes occur
// in the folded name starting on a lead or ASCII byte, two matched
// characters are adjacent when the second starts where the first ends, and
// the skipped characters that cost a point are the skipped bytes that are
// neither continuation bytes nor ASCII letters or digits.

struct Ranker::State {
    std::string names;                 // every name, back to back
    std::string folded;                // the same bytes with A-Z folded to a-z
    std::vector<std::size_t> offsets;  // name i is [offsets[i], offsets[i + 1])
    std::vector<std::uint32_t> by_name;  // indices, stably sorted by name
    std::vector<std::int64_t> scores;    // scratch: per entry, no_match or its score

    [[nodiscard]] std::size_t size() const noexcept { return offsets.size() - 1; }

    [[nodiscard]] std::string_view name(std::size_t i) const noexcept {
        return std::string_view(names).substr(offsets[i], offsets[i + 1] - offsets[i]);
    }

    // Merges the entries appended since the last call into the name order.
    void update_name_order() {
        const std::size_t sorted = by_name.size();
        const std::size_t total = size();
        if (sorted == total) return;
        const auto less = [this](std::uint32_t a, std::uint32_t b) { return name(a) < name(b); };
        for (std::size_t i = sorted; i < total; ++i) by_name.push_back(static_cast<std::uint32_t>(i));
        const auto middle = by_name.begin() + static_cast<std::ptrdiff_t>(sorted);
        std::stable_sort(middle, by_name.end(), less);
        // Equal names: inplace_merge takes the older (lower) index first,
        // which keeps the sort stable across appends.
        std::inplace_merge(by_name.begin(), middle, by_name.end(), less);
    }
};

namespace {

constexpr bool is_continuation_byte(unsigned char b) noexcept { return (b & 0xC0U) == 0x80U; }

constexpr bool is_ascii_alnum_byte(unsigned char b) noexcept {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

constexpr std::size_t utf8_length(unsigned char lead) noexcept {
    return lead < 0x80U ? 1 : lead >= 0xF0U ? 4 : lead >= 0xE0U ? 3 : 2;
}

char ascii_fold_byte(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The terms of a folded query, ASCII-folded once (the query is already
// lower-cased by then; folding again only matters for what GLib leaves).
struct PreparedQuery {
    std::vector<std::string> terms;
};

PreparedQuery prepare(std::string_view folded_query) {
    PreparedQuery prepared;
    for (std::string_view term : split_terms(folded_query)) {
        std::string bytes(term);
        for (char& c : bytes) c = ascii_fold_byte(c);
        prepared.terms.push_back(std::move(bytes));
    }
    return prepared;
}

// The score of `name` (folded bytes) for the query, or no_match.
std::int64_t score_name(const PreparedQuery& query, std::string_view name) {
    const char* const data = name.data();
    const std::size_t length = name.size();
    std::size_t pos = 0;
    bool have_previous = false;
    std::size_t previous_end = 0;  // byte just after the previous matched character
    std::int64_t score = 0;
    for (const std::string& term : query.terms) {
        bool term_first = true;
        for (std::size_t j = 0; j < term.size();) {
            const auto lead = static_cast<unsigned char>(term[j]);
            const std::size_t char_length = std::min(utf8_length(lead), term.size() - j);
            std::size_t p = pos;
            for (;;) {
                if (p >= length) return no_match;
                const void* hit = std::memchr(data + p, term[j], length - p);
                if (hit == nullptr) return no_match;
                p = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
                if (char_length == 1 ||
                    (length - p >= char_length && std::memcmp(data + p, term.data() + j, char_length) == 0)) {
                    break;
                }
                ++p;
            }
            if (term_first && have_previous &&
                std::memchr(data + previous_end, '/', p - previous_end) == nullptr) {
                return no_match;
            }
            if (p == 0 || data[p - 1] == '/') score += component_start_bonus;
            if (have_previous) {
                if (p == previous_end) {
                    score += adjacency_bonus;
                } else {
                    for (std::size_t r = previous_end; r < p; ++r) {
                        const auto b = static_cast<unsigned char>(data[r]);
                        if (!is_continuation_byte(b) && !is_ascii_alnum_byte(b)) score -= separator_penalty;
                    }
                }
            }
            have_previous = true;
            term_first = false;
            previous_end = p + char_length;
            pos = previous_end;
            j += char_length;
        }
    }
    return score;
}

}  // namespace

Ranker::Ranker() : state_(std::make_unique<State>()) { state_->offsets.push_back(0); }
Ranker::~Ranker() = default;
Ranker::Ranker(Ranker&&) noexcept = default;
Ranker& Ranker::operator=(Ranker&&) noexcept = default;

void Ranker::append(std::span<const StoreEntry> entries) {
    State& s = *state_;
    for (const StoreEntry& entry : entries) {
        s.names.append(entry.name);
        s.folded.reserve(s.names.size());
        for (char c : entry.name) s.folded.push_back(ascii_fold_byte(c));
        s.offsets.push_back(s.names.size());
    }
}

std::size_t Ranker::size() const noexcept { return state_->size(); }

std::vector<std::size_t> Ranker::ranked_indices(std::string_view query) {
    State& s = *state_;
    s.update_name_order();
    const std::size_t n = s.size();
    const std::string folded_query = unicode_lower(query);
    std::vector<std::size_t> result;
    const PreparedQuery prepared = prepare(folded_query);
    if (prepared.terms.empty()) {
        // Empty or all white space: every entry, score 0, so by name.
        result.assign(s.by_name.begin(), s.by_name.end());
        return result;
    }

    s.scores.resize(n);
    std::size_t matched = 0;
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    std::int64_t highest = std::numeric_limits<std::int64_t>::min();
    const std::string_view folded_names(s.folded);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t score =
            score_name(prepared, folded_names.substr(s.offsets[i], s.offsets[i + 1] - s.offsets[i]));
        s.scores[i] = score;
        if (score == no_match) continue;
        ++matched;
        lowest = std::min(lowest, score);
        highest = std::max(highest, score);
    }
    if (matched == 0) return result;

    // Matches in name order (ties by index), then a stable sort by
    // descending score gives score first, name second.
    std::vector<std::uint32_t> in_name_order;
    in_name_order.reserve(matched);
    for (std::uint32_t i : s.by_name) {
        if (s.scores[i] != no_match) in_name_order.push_back(i);
    }

    result.resize(matched);
    const auto span = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest);
    if (span < 4096) {
        // Counting sort on the score: stable, and linear in the matches.
        std::vector<std::size_t> starts(span + 2, 0);
        for (std::uint32_t i : in_name_order) {
            ++starts[static_cast<std::size_t>(highest - s.scores[i]) + 1];
        }
        std::partial_sum(starts.begin(), starts.end(), starts.begin());
        for (std::uint32_t i : in_name_order) {
            result[starts[static_cast<std::size_t>(highest - s.scores[i])]++] = i;
        }
    } else {
        std::stable_sort(in_name_order.begin(), in_name_order.end(),
                         [&s](std::uint32_t a, std::uint32_t b) { return s.scores[a] > s.scores[b]; });
        std::copy(in_name_order.begin(), in_name_order.end(), result.begin());
    }
    return result;
}

}  // namespace quillet
