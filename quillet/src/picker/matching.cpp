#include "matching.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include <unicode/ustring.h>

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

}  // namespace

// Full Unicode lower-casing in ICU's root locale, so that the result is the
// same whatever LANG says: under a Turkish or Azeri locale "I" stays "i"
// (not dotless "ı"), and a capital sigma becomes final "ς" only where
// Unicode's Final_Sigma condition holds (after a cased letter, not before
// one). The search field only ever holds UTF-8; anything else is first
// repaired, each ill-formed sequence becoming U+FFFD, so ICU never reads
// malformed input.
std::string unicode_lower(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) return {};
    const auto length = static_cast<std::int32_t>(text.size());
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t units = 0;
    // One UTF-16 unit per byte at most.
    std::u16string wide(text.size(), u'\0');
    u_strFromUTF8WithSub(wide.data(), length, &units, text.data(), length, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    wide.resize(static_cast<std::size_t>(units));

    // Full lower-casing may lengthen the text ("İ" is "i" + U+0307); ask
    // for the size first when the first guess is too small.
    std::u16string lowered(wide.size() + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const std::int32_t needed = u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()),
                                                 wide.data(), units, "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lowered.assign(static_cast<std::size_t>(needed), u'\0');
            continue;
        }
        if (U_FAILURE(status)) return {};
        lowered.resize(static_cast<std::size_t>(needed));
        break;
    }
    if (U_FAILURE(status)) return {};

    std::string out(lowered.size() * 3, '\0');
    std::int32_t bytes = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &bytes, lowered.data(),
                static_cast<std::int32_t>(lowered.size()), &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(bytes));
    return out;
}

namespace {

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

std::optional<std::vector<std::size_t>> match_label_indices(std::string_view query, std::string_view label) {
    const std::u32string chars = decode_all(label);
    std::vector<std::size_t> positions;
    std::size_t p = 0;
    for (std::string_view term : split_terms(query)) {
        for (const char32_t c : decode_all(term)) {
            while (p < chars.size() && fold_ascii(chars[p]) != fold_ascii(c)) ++p;
            if (p == chars.size()) return std::nullopt;
            positions.push_back(p++);
        }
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

// ---------------------------------------------------------------------------
// Ranking works on UTF-8 bytes, with no decoding and no allocation per
// entry. That is exact: an ASCII byte is always a whole character in UTF-8,
// ASCII folding never touches other bytes, a lead byte (>= 0xC0) only ever
// starts a character, and "/" and ASCII letters and digits are single bytes.
// So a character of the query matches where its bytes occur in the name
// starting on an ASCII or lead byte, two matched characters are adjacent
// when the second starts where the first ends, and the skipped characters
// that cost a point are the skipped bytes that are neither continuation
// bytes nor ASCII letters or digits. The tests hold this against
// `match_indices` and `match_score`, which work on characters.

namespace {

constexpr bool is_continuation_byte(unsigned char b) noexcept { return (b & 0xC0U) == 0x80U; }

constexpr bool is_ascii_alnum_byte(unsigned char b) noexcept {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

constexpr std::size_t utf8_length(unsigned char lead) noexcept {
    return lead < 0x80U ? 1 : lead >= 0xF0U ? 4 : lead >= 0xE0U ? 3 : 2;
}

constexpr char ascii_fold_byte(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A necessary condition for a match, checked before any scanning: every
// byte class of the query must occur in the name. Folded ASCII bytes map to
// bits by value (collisions only let more names through to the real check);
// every non-ASCII byte maps to the top bit.
constexpr std::uint64_t byte_bit(char c) noexcept {
    const auto b = static_cast<unsigned char>(ascii_fold_byte(c));
    return std::uint64_t{1} << (b < 0x80U ? b % 63U : 63U);
}

std::uint64_t byte_mask(std::string_view bytes) noexcept {
    std::uint64_t mask = 0;
    for (char c : bytes) mask |= byte_bit(c);
    return mask;
}

// The terms of a lower-cased query, ASCII-folded once more (the Unicode
// lower-casing already did it; this keeps the byte loop's contract local).
struct PreparedQuery {
    std::vector<std::string> terms;
    std::uint64_t mask = 0;       // byte_mask of all terms
    std::size_t total_bytes = 0;  // a name needs at least this many bytes
};

PreparedQuery prepare(std::string_view folded_query) {
    PreparedQuery prepared;
    for (std::string_view term : split_terms(folded_query)) {
        std::string bytes(term);
        for (char& c : bytes) c = ascii_fold_byte(c);
        prepared.mask |= byte_mask(bytes);
        prepared.total_bytes += bytes.size();
        prepared.terms.push_back(std::move(bytes));
    }
    return prepared;
}

// The score of `name` for the query, or no_match; the same as
// match_indices followed by match_score. Names are short, so plain loops
// beat library calls here.
std::int64_t score_name(const PreparedQuery& query, std::string_view name) noexcept {
    const char* const data = name.data();
    const std::size_t length = name.size();
    std::size_t pos = 0;
    bool have_previous = false;
    std::size_t previous_end = 0;  // byte just after the previous matched character
    std::int64_t score = 0;
    for (const std::string& term : query.terms) {
        bool term_first = true;
        for (std::size_t j = 0; j < term.size();) {
            const char lead = term[j];
            const std::size_t char_length = std::min(utf8_length(static_cast<unsigned char>(lead)), term.size() - j);
            std::size_t p = pos;
            for (;; ++p) {
                if (p >= length) return no_match;
                if (ascii_fold_byte(data[p]) == lead &&
                    (char_length == 1 ||
                     (length - p >= char_length && std::memcmp(data + p, term.data() + j, char_length) == 0))) {
                    break;
                }
            }
            // A later term must start in a later path component than the
            // previous term ended in.
            if (term_first && have_previous && std::find(data + previous_end, data + p, '/') == data + p) {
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

std::vector<std::size_t> ranked_indices(std::span<const StoreEntry> entries, std::string_view query) {
    const PreparedQuery prepared = prepare(unicode_lower(query));
    std::vector<std::size_t> result;
    if (prepared.terms.empty()) {
        // Empty or all white space: every entry matches with score 0.
        result.resize(entries.size());
        std::iota(result.begin(), result.end(), std::size_t{0});
        std::stable_sort(result.begin(), result.end(), [&](std::size_t a, std::size_t b) {
            return name_less(entries[a].name, entries[b].name);
        });
        return result;
    }
    std::vector<std::pair<std::size_t, std::int64_t>> kept;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view name = entries[i].name;
        if (name.size() < prepared.total_bytes) continue;
        if (const std::int64_t score = score_name(prepared, name); score != no_match) kept.emplace_back(i, score);
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return name_less(entries[a.first].name, entries[b.first].name);
    });
    result.reserve(kept.size());
    for (const auto& kept_entry : kept) result.push_back(kept_entry.first);
    return result;
}

// ---------------------------------------------------------------------------
// Ranker: per-entry work (copying the name, its byte mask, its place in the
// name order) is done once, when the entry arrives, so a keystroke only
// scans and counts.

struct Ranker::State {
    std::string names;                   // every name, back to back
    std::vector<std::size_t> offsets;    // name i is [offsets[i], offsets[i + 1])
    std::vector<std::uint64_t> masks;    // byte_mask of each name
    std::vector<std::size_t> by_name;    // indices, stably sorted by name
    std::vector<std::int64_t> scores;    // scratch: per entry, no_match or its score

    [[nodiscard]] std::size_t size() const noexcept { return offsets.size() - 1; }

    [[nodiscard]] std::string_view name(std::size_t i) const noexcept {
        return std::string_view(names).substr(offsets[i], offsets[i + 1] - offsets[i]);
    }

    // The first 8 bytes of a name as a big-endian number, zero-padded: names
    // hold no NUL bytes, so comparing keys orders like comparing the bytes,
    // and only names with the same first 8 bytes need a full comparison.
    [[nodiscard]] std::uint64_t prefix_key(std::size_t i) const noexcept {
        const std::string_view n = name(i);
        std::uint64_t key = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            key = (key << 8U) | (k < n.size() ? static_cast<unsigned char>(n[k]) : 0U);
        }
        return key;
    }

    // Merges the entries appended since the last call into the name order.
    void update_name_order() {
        const std::size_t sorted = by_name.size();
        const std::size_t total = size();
        if (sorted == total) return;
        struct Keyed {
            std::uint64_t key;
            std::size_t index;
        };
        std::vector<Keyed> fresh;
        fresh.reserve(total - sorted);
        for (std::size_t i = sorted; i < total; ++i) fresh.push_back(Keyed{prefix_key(i), i});
        // The index breaks ties, so this unstable sort orders exactly like a
        // stable sort by name.
        std::sort(fresh.begin(), fresh.end(), [this](const Keyed& a, const Keyed& b) {
            if (a.key != b.key) return a.key < b.key;
            const std::string_view na = name(a.index);
            const std::string_view nb = name(b.index);
            if (na != nb) return na < nb;
            return a.index < b.index;
        });
        for (const Keyed& k : fresh) by_name.push_back(k.index);
        // Equal names: inplace_merge takes the older (lower) index first,
        // which keeps the order stable across appends.
        const auto less = [this](std::size_t a, std::size_t b) { return name(a) < name(b); };
        std::inplace_merge(by_name.begin(), by_name.begin() + static_cast<std::ptrdiff_t>(sorted), by_name.end(), less);
    }
};

Ranker::Ranker() : state_(std::make_unique<State>()) { state_->offsets.push_back(0); }
Ranker::~Ranker() = default;
Ranker::Ranker(Ranker&&) noexcept = default;
Ranker& Ranker::operator=(Ranker&&) noexcept = default;

void Ranker::append(std::span<const StoreEntry> entries) {
    State& s = *state_;
    for (const StoreEntry& entry : entries) {
        s.names.append(entry.name);
        s.masks.push_back(byte_mask(entry.name));
        s.offsets.push_back(s.names.size());
    }
}

std::size_t Ranker::size() const noexcept { return state_->size(); }

std::vector<std::size_t> Ranker::ranked_indices(std::string_view query) {
    State& s = *state_;
    s.update_name_order();
    const std::size_t n = s.size();
    const PreparedQuery prepared = prepare(unicode_lower(query));
    std::vector<std::size_t> result;
    if (prepared.terms.empty()) {
        // Empty or all white space: every entry, score 0, so by name.
        result.assign(s.by_name.begin(), s.by_name.end());
        return result;
    }

    s.scores.resize(n);
    std::size_t matched = 0;
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    std::int64_t highest = std::numeric_limits<std::int64_t>::min();
    const char* const names = s.names.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t begin = s.offsets[i];
        const std::size_t length = s.offsets[i + 1] - begin;
        std::int64_t score = no_match;
        if ((s.masks[i] & prepared.mask) == prepared.mask && length >= prepared.total_bytes) {
            score = score_name(prepared, std::string_view(names + begin, length));
        }
        s.scores[i] = score;
        if (score == no_match) continue;
        ++matched;
        lowest = std::min(lowest, score);
        highest = std::max(highest, score);
    }
    if (matched == 0) return result;

    // Matches in name order (ties by index), then a stable sort by
    // descending score gives score first, name second.
    std::vector<std::size_t> in_name_order;
    in_name_order.reserve(matched);
    for (std::size_t i : s.by_name) {
        if (s.scores[i] != no_match) in_name_order.push_back(i);
    }

    result.resize(matched);
    const auto score_span = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest);
    if (score_span < 4096) {
        // Counting sort on the score: stable, and linear in the matches.
        std::vector<std::size_t> starts(score_span + 2, 0);
        for (std::size_t i : in_name_order) ++starts[static_cast<std::size_t>(highest - s.scores[i]) + 1];
        std::partial_sum(starts.begin(), starts.end(), starts.begin());
        for (std::size_t i : in_name_order) result[starts[static_cast<std::size_t>(highest - s.scores[i])]++] = i;
    } else {
        std::stable_sort(in_name_order.begin(), in_name_order.end(),
                         [&s](std::size_t a, std::size_t b) { return s.scores[a] > s.scores[b]; });
        std::copy(in_name_order.begin(), in_name_order.end(), result.begin());
    }
    return result;
}

}  // namespace quillet
