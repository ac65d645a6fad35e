/*
 * Holds the state behind the picker's list and turns it into rows, markup and status lines. Index
 * messages append to `entries`, `rerank` then fills `ranked` with indices into `entries`, and
 * rendering and choosing go through `ranked`, so new entries show up only after the next `rerank`.
 * The window masks and recent scores run parallel to `entries` and reorder the list only while the
 * query is empty. The item list works the same way on a smaller scale, with `filter` filling
 * `shown`. The remaining functions move the selection, check the store directory and turn an
 * extracted item into a result.
 */
#include "picker_model.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <utility>
#include <variant>

#include "status_texts.hpp"
#include "utf8.hpp"

namespace quillet {

namespace {

// Encodes one code point in one to four bytes: a lead byte with the top bits, then six bits per
// continuation byte. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, char32_t c) {
    const auto value = static_cast<std::uint32_t>(c);
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (value >> 18)));
        out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

// Quotes stay as they are, which is enough for text between tags but not inside an attribute
// value.
void append_escaped(std::string& out, char32_t c) {
    switch (c) {
        case U'&':
            out += "&amp;";
            return;
        case U'<':
            out += "&lt;";
            return;
        case U'>':
            out += "&gt;";
            return;
        default:
            append_utf8(out, c);
            return;
    }
}

}  // namespace

std::string escape_markup_char(char32_t c) {
    std::string out;
    append_escaped(out, c);
    return out;
}

// Walks the name with two counters, `byte` for decoding and `position` for comparing with the
// matches, which count code points. Neighbouring matches share one span: "abc" with positions 0
// and 1 gives a span around "ab", then a plain "c". Positions must be strictly increasing, because
// `next` moves on only when it is hit, and a repeated or smaller one would block all that follow.
// Without positions the name is only escaped.
std::string highlight_markup(std::string_view name, const std::optional<std::vector<std::size_t>>& positions,
                             HighlightTone tone) {
    const std::string open =
        std::string("<span foreground=\"") +
        (tone == HighlightTone::LightText ? highlight_colour_light_text : highlight_colour_dark_text) +
        "\" weight=\"bold\">";
    static constexpr std::string_view close = "</span>";

    std::string out;
    out.reserve(name.size() + 16);
    const std::vector<std::size_t> none;
    const std::vector<std::size_t>& matched = positions ? *positions : none;
    auto next = matched.begin();
    bool in_span = false;
    std::size_t byte = 0;
    for (std::size_t position = 0; byte < name.size(); ++position) {
        // `decode_utf8` moves `byte` past the character it reads; the loop has no other step for
        // it.
        const char32_t c = decode_utf8(name, byte);
        const bool hit = next != matched.end() && *next == position;
        if (hit) ++next;
        if (hit && !in_span) {
            out += open;
            in_span = true;
        } else if (!hit && in_span) {
            out += close;
            in_span = false;
        }
        append_escaped(out, c);
    }
    // A match on the last character leaves the span open, and unclosed markup would not parse.
    if (in_span) out += close;
    return out;
}

std::string status_text(bool complete, bool failed, std::size_t rows) {
    if (failed) return "Index failed; results incomplete";
    if (complete) return "Complete: " + std::to_string(rows) + " matches";
    return "Loading: " + std::to_string(rows) + " matches so far (incomplete)";
}

std::string window_match_text(std::size_t matches) {
    return std::to_string(matches) + (matches == 1 ? " entry matches this window" : " entries match this window");
}

// `window_matches` is nonzero only after a `rerank` with an empty query, so the window part
// disappears once the user types.
std::string Picker::status() const {
    std::string text = status_text(complete, failed, ranked.size());
    if (window_matches != 0) text += "; " + window_match_text(window_matches);
    return text;
}

// A batch extends `entries` and what is kept per entry; the finishing message sets exactly one of
// `complete` and `failed`. `ranked` is left alone here, so its old indices stay usable because
// entries are only appended.
void Picker::apply(IndexMessage message) {
    if (auto* batch = std::get_if<IndexMessage::Batch>(&message.content)) {
        const std::size_t first_new = entries.size();
        entries.insert(entries.end(), std::make_move_iterator(batch->entries.begin()),
                       std::make_move_iterator(batch->entries.end()));
        // The ranker must receive the same entries in the same order, or its indices would point
        // at other entries of this list.
        ranker.append(std::span<const StoreEntry>(entries).subspan(first_new));
        // Masks and scores are looked up by entry index, so each vector must be either empty or as
        // long as `entries`. `window` and `recent` therefore have to be set before the first batch
        // arrives.
        for (std::size_t i = first_new; i < entries.size(); ++i) {
            if (!window.empty()) window_masks.push_back(window.match(entries[i].name));
            if (recent && !recent->empty()) recent_scores.push_back(recent->score(entries[i].name));
        }
    } else {
        const bool walk_failed = std::get<IndexMessage::Finished>(message.content).failed;
        complete = !walk_failed;
        failed = walk_failed;
    }
}

// With an empty query the order is window matches, then entries with a positive recent score,
// highest first, then the rest by name. Say the names sort as a, b, c, d, the window ranking
// returns c, and b and d score 1 and 3: the result is c, d, b, a. Any typed query, even a single
// blank, keeps the ranker's order.
void Picker::rerank(std::string_view query) {
    ranked = ranker.ranked_indices(query);
    window_matches = 0;
    if (!query.empty() || (window_masks.empty() && recent_scores.empty())) return;
    // `ranked` is every entry by name here.
    std::vector<std::size_t> order = window_masks.empty() ? std::vector<std::size_t>{}
                                                          : window.rank(window_masks, ranked, recent_scores);
    window_matches = order.size();
    // Marks entries already in `order`, so that one which is both a window match and recent is
    // listed once.
    std::vector<bool> placed(entries.size(), false);
    for (const std::size_t entry : order) placed[entry] = true;
    if (!recent_scores.empty()) {
        const std::size_t first_recent = order.size();
        for (const std::size_t entry : ranked) {
            if (!placed[entry] && recent_scores[entry] > 0) {
                order.push_back(entry);
                placed[entry] = true;
            }
        }
        // Sorting starts at `first_recent` to leave the window matches in their own order. The
        // recent entries were collected by name, and the stable sort keeps that order among equal
        // scores.
        std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(first_recent), order.end(),
                         [&](std::size_t a, std::size_t b) { return recent_scores[a] > recent_scores[b]; });
    }
    for (const std::size_t entry : ranked) {
        if (!placed[entry]) order.push_back(entry);
    }
    ranked = std::move(order);
}

// `row` must be below `ranked.size()`; nothing checks it here. The match is computed again for
// each row, so `query` should be the one last given to `rerank`.
std::string Picker::row_markup(std::string_view query, std::size_t row, HighlightTone tone) const {
    const std::string& name = entries[ranked[row]].name;
    return highlight_markup(name, match_indices(query, name), tone);
}

std::vector<std::string> Picker::render_rows(std::string_view query) {
    rerank(query);
    std::vector<std::string> rows;
    rows.reserve(ranked.size());
    for (std::size_t row = 0; row < ranked.size(); ++row) rows.push_back(row_markup(query, row));
    return rows;
}

// Gives nothing until the index has finished without failure, so an entry can't be chosen from a
// partial list. No selection means the first row. The pointer leads into `entries` and is valid
// only until that vector grows.
const StoreEntry* Picker::chosen_entry(std::optional<std::size_t> selected_row) const {
    if (ranked.empty()) return nullptr;
    if (!complete || failed) return nullptr;
    const std::size_t row = selected_row.value_or(0);
    if (row >= ranked.size()) return nullptr;
    const std::size_t index = ranked[row];
    if (index >= entries.size()) return nullptr;
    return &entries[index];
}

std::optional<std::size_t> row_after_redraw(std::size_t rows) {
    if (rows == 0) return std::nullopt;
    return 0;
}

std::optional<std::size_t> row_above(std::optional<std::size_t> selected, std::size_t rows) {
    if (rows == 0) return std::nullopt;
    if (!selected) return 0;
    // A selection left over from a longer list is first pulled back to the last row: 9 in a list
    // of 5 becomes 4, and the result is 3. The early return for zero rows keeps `rows - 1` from
    // wrapping.
    const std::size_t current = std::min(*selected, rows - 1);
    return current == 0 ? 0 : current - 1;
}

std::optional<std::size_t> row_below(std::optional<std::size_t> selected, std::size_t rows) {
    if (rows == 0) return std::nullopt;
    if (!selected) return 0;
    // At the last row the selection stays put, and a stale one beyond the end lands on the last
    // row.
    return *selected + 1 < rows ? *selected + 1 : std::min(*selected, rows - 1);
}

}  // namespace quillet

namespace quillet {

namespace {

// How a status line names an item: its label, a field's with "field" before it.
std::string item_name(const ItemChoice& choice) {
    return choice.kind == ItemKind::Field ? "field " + item_label(choice) : item_label(choice);
}

}  // namespace

// Keeps the matching items in their original order, without ranking. `shown` must be refilled
// after `items` changes, since `row_markup` and `chosen` use its indices unchecked.
void ItemList::filter(std::string_view query) {
    shown.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (match_label_indices(query, items[i].label)) shown.push_back(i);
    }
}

std::string ItemList::row_markup(std::string_view query, std::size_t row, HighlightTone tone) const {
    const std::string& label = items[shown[row]].label;
    return highlight_markup(label, match_label_indices(query, label), tone);
}

std::string ItemList::status() const {
    return item_status_text(entry_name, shown.size());
}

const EntryItem* ItemList::chosen(std::optional<std::size_t> selected_row) const {
    const std::size_t row = selected_row.value_or(0);
    if (row >= shown.size()) return nullptr;
    return &items[shown[row]];
}

std::string item_status_text(std::string_view entry_name, std::size_t rows) {
    return "Items of " + std::string(entry_name) + ": " + std::to_string(rows) +
           "; Enter delivers, Tab or Esc goes back";
}

std::string status_with_item_hint(const std::string& status, const ItemChoice& enter_item) {
    return status + "; Enter: " + item_name(enter_item) + ", Tab: all items";
}

std::string status_with_tab_hint(const Picker& picker) {
    std::string status = picker.status();
    // These are the conditions under which `chosen_entry` can return an entry, so the hint appears
    // only when there is one to open.
    if (picker.complete && !picker.failed && !picker.ranked.empty()) {
        status += "; Tab: login, fields, one-time code";
    }
    return status;
}

std::string search_placeholder(const std::optional<ItemList>& items) {
    if (!items) return "Search entries";
    return "Filter the items of " + items->entry_name;
}

// An empty result means no problem was recognised, not that the store can be read. `stat` follows
// symbolic links, so a link to a directory passes.
std::optional<StoreProblem> store_problem(const std::filesystem::path& store_root) {
    if (store_root.empty()) return StoreProblem::EmptyVariable;
    struct stat info {};
    if (stat(store_root.c_str(), &info) != 0) {
        // A path through a file fails with ENOTDIR: nothing is there either.
        if (errno == ENOENT || errno == ENOTDIR) return StoreProblem::Missing;
        // Other failures, such as a denied permission, don't show that the store is missing, so
        // none is reported.
        return std::nullopt;
    }
    if (!S_ISDIR(info.st_mode)) return StoreProblem::NotADirectory;
    return std::nullopt;
}

namespace {

// The path as the user would type it (a label shows U+FFFD for bytes that
// are not UTF-8).
std::string shown_path(const std::filesystem::path& path) { return shown_utf8(path.native()); }

}  // namespace

std::string store_problem_text(StoreProblem problem, const std::filesystem::path& store_root) {
    switch (problem) {
        case StoreProblem::EmptyVariable:
            return "No password store: PASSWORD_STORE_DIR is set but empty. Unset it to use "
                   "~/.password-store, or set it to your store's directory; pass init GPG-ID makes a new "
                   "store.";
        case StoreProblem::Missing:
            return "No password store at " + shown_path(store_root) +
                   ". Make one there with pass init GPG-ID, or set PASSWORD_STORE_DIR to your store's "
                   "directory.";
        case StoreProblem::NotADirectory:
            return "No password store at " + shown_path(store_root) +
                   ": it is not a directory. Set PASSWORD_STORE_DIR to your store's directory, or make a "
                   "store "
                   "with pass init GPG-ID.";
    }
    // Each case returns, so only a value without a case gets here, which is undefined behaviour; a
    // new `StoreProblem` needs its own case.
    std::unreachable();
}

// Every kind but autotype is delivered as a password, one-time codes and fields included. The
// secret is moved into the result rather than copied, and a refusal becomes its message text.
std::expected<PickerResult, std::string> take_item(const SecretBuffer& plaintext, const ItemChoice& choice,
                                                   std::chrono::sys_seconds now, std::string_view entry_name) {
    std::expected<ExtractedItem, ItemRefusal> item = extract_item(plaintext, choice, now, entry_name);
    if (!item) return std::unexpected(item_error_text(item.error(), choice));
    PickerResult result;
    result.kind =
        choice.kind == ItemKind::Autotype ? PickerResult::Kind::Autotype : PickerResult::Kind::Password;
    result.secret = std::move(item->secret);
    result.autotype = std::move(item->autotype);
    return result;
}

}  // namespace quillet
