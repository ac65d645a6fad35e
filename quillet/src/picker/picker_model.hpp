// The picker's logic without a display: the rows and their markup, the
// status texts, the selection and choice rules, the Tab item list and the
// first-run answers. picker_window.cpp only applies their results to
// widgets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry_fields.hpp"
#include "matching.hpp"
#include "picker_result.hpp"
#include "recent_picks.hpp"
#include "secret_buffer.hpp"
#include "store_index.hpp"
#include "window_match.hpp"

namespace quillet {

// The matched characters of a row are orange and bold. The orange follows
// the lightness of the row's text, which the theme makes readable on the
// row's background: a dark orange where the text is dark (unselected rows of
// a light theme), a pale one where it is light (the selected row, a dark
// theme). Each keeps at least 3:1 against the row in Adwaita and
// Adwaita:dark, as measured in docs/picker.md; bold is the cue besides colour.
enum class HighlightTone : std::uint8_t { DarkText, LightText };
inline constexpr const char* highlight_colour_dark_text = "#b35900";
inline constexpr const char* highlight_colour_light_text = "#ffe6c2";

// "&", "<" and ">" as entities; every other character as it is (UTF-8).
std::string escape_markup_char(char32_t c);

// The row text of one entry: the escaped name, with every run of matched
// characters wrapped in one highlight span. `positions` are code-point
// positions, strictly increasing; none means no highlight.
std::string highlight_markup(std::string_view name, const std::optional<std::vector<std::size_t>>& positions,
                             HighlightTone tone = HighlightTone::DarkText);

// The row that is selected after a redraw: the first, when there is one, so
// that the row Enter takes is the row drawn as selected.
[[nodiscard]] std::optional<std::size_t> row_after_redraw(std::size_t rows);

// The status line for `rows` shown rows.
std::string status_text(bool complete, bool failed, std::size_t rows);

// What the picker knows besides the store: the window it was opened from,
// and where the record of recent picks lives when "--recent" asks for it.
struct PickerContext {
    WindowWords window;
    std::optional<std::filesystem::path> recent_dir;
};

// "N entries match this window" (or "1 entry matches this window").
[[nodiscard]] std::string window_match_text(std::size_t matches);

// The window's state. Entries only ever grow; `ranked` holds, per shown
// row, the index of its entry.
//
// On an empty query the entries that the window names come first (best
// match first, a recent pick first among equals), then the recent picks
// (highest score first), then the rest by name; a typed query ranks by the
// filter alone.
struct Picker {
    std::vector<StoreEntry> entries;
    std::vector<std::size_t> ranked;
    bool complete = false;
    bool failed = false;
    Ranker ranker;
    // Set before the first entry arrives.
    WindowMatcher window;
    std::optional<RecentPicks> recent;
    // Per entry, worked out as it arrives: the window words its name has,
    // and its recent-pick score (only when either can rank).
    std::vector<std::uint64_t> window_masks;
    std::vector<double> recent_scores;
    // The rows first because the window names them, on the last re-rank.
    std::size_t window_matches = 0;

    // Applies one message of the indexing thread.
    void apply(IndexMessage message);

    // Re-ranks for `query` (as typed): `ranked` follows.
    void rerank(std::string_view query);

    // The markup of one shown row for `query` (as typed).
    [[nodiscard]] std::string row_markup(std::string_view query, std::size_t row,
                                         HighlightTone tone = HighlightTone::DarkText) const;

    // Re-ranks and returns the markup of every row, in row order.
    std::vector<std::string> render_rows(std::string_view query);

    [[nodiscard]] std::string status() const;

    // The entry that a choice takes: the selected row, else the first row;
    // nothing when there are no rows, before the walk has completed, after
    // it failed, or for a row beyond `ranked`.
    [[nodiscard]] const StoreEntry* chosen_entry(std::optional<std::size_t> selected_row) const;
};

// What Tab shows for one decrypted entry: its deliverable items (labels
// only, never values) in their fixed order, filtered by the query without
// re-ranking.
struct ItemList {
    std::string entry_name;
    std::vector<EntryItem> items;
    std::vector<std::size_t> shown;  // per row, the index of its item

    // Keeps the items whose label matches `query` (as typed) as one piece
    // of text (`match_label_indices`), in order.
    void filter(std::string_view query);
    [[nodiscard]] std::string row_markup(std::string_view query, std::size_t row,
                                         HighlightTone tone = HighlightTone::DarkText) const;
    [[nodiscard]] std::string status() const;
    // The selected row's item, else the first row's; nothing without rows.
    [[nodiscard]] const EntryItem* chosen(std::optional<std::size_t> selected_row) const;
};

// The status line of the item list: what the keys do there.
[[nodiscard]] std::string item_status_text(std::string_view entry_name, std::size_t rows);

// The status line while an item option is given: the entry count line and
// what Enter and Tab do.
[[nodiscard]] std::string status_with_item_hint(const std::string& status, const ItemChoice& enter_item);

// The status line without an item option: the entry count line, and, once an
// entry can be chosen (the walk completed and rows are shown), that Tab lists
// what the selected entry holds besides its password.
[[nodiscard]] std::string status_with_tab_hint(const Picker& picker);

// The search field's placeholder: "Search entries" over the entries; in the
// item list, what the typed text filters.
[[nodiscard]] std::string search_placeholder(const std::optional<ItemList>& items);

// Why there is no store to read: `store_root` is named by an empty
// PASSWORD_STORE_DIR, does not exist, or is no directory. Shown in the list's
// empty area and written to standard error, with how to make a store.
enum class StoreProblem : std::uint8_t { EmptyVariable, Missing, NotADirectory };
[[nodiscard]] std::optional<StoreProblem> store_problem(const std::filesystem::path& store_root);
[[nodiscard]] std::string store_problem_text(StoreProblem problem, const std::filesystem::path& store_root);

// Up and Down: the row to select next, given the selected one and the
// number of rows. Nothing only when there are no rows.
[[nodiscard]] std::optional<std::size_t> row_above(std::optional<std::size_t> selected, std::size_t rows);
[[nodiscard]] std::optional<std::size_t> row_below(std::optional<std::size_t> selected, std::size_t rows);

// The chosen item of a decrypted entry as a result of its own; the
// status-line text when the entry lacks it. The caller wipes the plaintext
// right after.
[[nodiscard]] std::expected<PickerResult, std::string> take_item(const SecretBuffer& plaintext,
                                                                 const ItemChoice& choice,
                                                                 std::chrono::sys_seconds now,
                                                                 std::string_view entry_name);

}  // namespace quillet
