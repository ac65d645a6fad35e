// The picker window: search field, status line and the ranked list of store
// entries, and the GTK application that runs it.
//
// The window's logic (rows, markup, status texts, selection and choice
// rules) lives in `Picker` and the free functions below, which need no
// display; the GTK part in picker_window.cpp only applies their results to
// widgets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry_fields.hpp"
#include "matching.hpp"
#include "picker_result.hpp"
#include "secret_buffer.hpp"
#include "store_index.hpp"

namespace Gtk {
class Entry;
class Label;
class ListView;
class Window;
}  // namespace Gtk

namespace quillet {

inline constexpr const char* highlight_colour = "#f57c00";

// "&", "<" and ">" as entities; every other character as it is (UTF-8).
std::string escape_markup_char(char32_t c);

// The row text of one entry: the escaped name, with every run of matched
// characters wrapped in one highlight span. `positions` are code-point
// positions, strictly increasing; none means no highlight.
std::string highlight_markup(std::string_view name, const std::optional<std::vector<std::size_t>>& positions);

// The status line for `rows` shown rows.
std::string status_text(bool complete, bool failed, std::size_t rows);

// The window's state. Entries only ever grow; `ranked` holds, per shown
// row, the index of its entry.
struct Picker {
    std::vector<StoreEntry> entries;
    std::vector<std::size_t> ranked;
    bool complete = false;
    bool failed = false;
    Ranker ranker;

    // Applies one message of the indexing thread.
    void apply(IndexMessage message);

    // Re-ranks for `query` (as typed): `ranked` follows.
    void rerank(std::string_view query);

    // The markup of one shown row for `query` (as typed).
    [[nodiscard]] std::string row_markup(std::string_view query, std::size_t row) const;

    // Re-ranks and returns the markup of every row, in row order.
    std::vector<std::string> render_rows(std::string_view query);

    [[nodiscard]] std::string status() const { return status_text(complete, failed, ranked.size()); }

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
    [[nodiscard]] std::string row_markup(std::string_view query, std::size_t row) const;
    [[nodiscard]] std::string status() const;
    // The selected row's item, else the first row's; nothing without rows.
    [[nodiscard]] const EntryItem* chosen(std::optional<std::size_t> selected_row) const;
};

// The status line of the item list: what the keys do there.
[[nodiscard]] std::string item_status_text(std::string_view entry_name, std::size_t rows);

// The status line while an item option is given: the entry count line and
// what Enter and Tab do.
[[nodiscard]] std::string status_with_item_hint(const std::string& status, const ItemChoice& enter_item);

// Up and Down: the row to select next, given the selected one and the
// number of rows. Nothing only when there are no rows.
[[nodiscard]] std::optional<std::size_t> row_above(std::optional<std::size_t> selected, std::size_t rows);
[[nodiscard]] std::optional<std::size_t> row_below(std::optional<std::size_t> selected, std::size_t rows);

// Decrypts one entry (its path, then the store root). The error is the
// status-line text of the failure.
using DecryptEntry =
    std::function<std::expected<SecretBuffer, std::string>(const std::filesystem::path&, const std::filesystem::path&)>;

struct PickerDecryptors {
    DecryptEntry selected;   // the first line (Enter, row activation)
    DecryptEntry plaintext;  // the whole entry (Ctrl+C; Tab and the item options, which then take one item)
};

// The chosen item of a decrypted entry as a result of its own; the
// status-line text when the entry lacks it. The caller wipes the plaintext
// right after.
[[nodiscard]] std::expected<PickerResult, std::string> take_item(const SecretBuffer& plaintext,
                                                                 const ItemChoice& choice,
                                                                 std::chrono::sys_seconds now);

// The decryptors of the program: `decrypt_selected` and `decrypt_plaintext`.
PickerDecryptors default_decryptors();

// Lets a benchmark or test program reach the widgets of the picker once it
// is shown.
struct PickerProbe {
    std::function<void(Gtk::Window&, Gtk::Entry& search, Gtk::Label& status, Gtk::ListView& list)> on_shown;
};

// Runs the picker application with the given decryptors; `run_picker` uses
// the program's own. With `enter_item`, Enter and row activation deliver
// that item of the chosen entry instead of its first line.
[[nodiscard]] PickerRun run_picker_with(PickerDecryptors decryptors, PickerProbe probe = {},
                                        std::optional<ItemChoice> enter_item = std::nullopt);

// Builds and runs the GTK picker application (non-unique, no process
// arguments) until its main loop ends; hands back the recorded choice and
// whether no window was left.
[[nodiscard]] PickerRun run_picker();
[[nodiscard]] PickerRun run_picker(std::optional<ItemChoice> enter_item);

}  // namespace quillet
