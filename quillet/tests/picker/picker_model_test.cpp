// The picker window's logic without a display: row markup and escaping,
// status texts, arrival of index messages, and the selection and choice
// rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pass_decrypt.hpp"
#include "status_texts.hpp"
#include "picker_window.hpp"

namespace quillet {
namespace {

using V = std::vector<std::string>;

// Gives each entry the path its name would have below /store, so "b" becomes /store/b.gpg; the
// choice test compares against that form.
IndexMessage batch(const std::vector<std::string>& names) {
    IndexMessage::Batch batch;
    for (const auto& name : names) batch.entries.push_back({name, "/store/" + name + ".gpg"});
    return {batch};
}

IndexMessage finished(bool failed) {
    return {IndexMessage::Finished{failed}};
}

// The tag that starts a highlighted run in the dark-text tone, which is also the tone
// highlight_markup uses when a caller passes none. Expected rows are put together from it, so a
// change of colour needs no change in the tables.
const std::string open =
    std::string("<span foreground=\"") + highlight_colour_dark_text + "\" weight=\"bold\">";
const std::string close = "</span>";

TEST(PickerMarkup, EscapesEveryCharacterAndWrapsRuns) {
    EXPECT_EQ(escape_markup_char(U'&'), "&amp;");
    EXPECT_EQ(escape_markup_char(U'<'), "&lt;");
    EXPECT_EQ(escape_markup_char(U'>'), "&gt;");
    EXPECT_EQ(escape_markup_char(U'"'), "\"");
    EXPECT_EQ(escape_markup_char(U'é'), "é");

    // A row without positions and a row with an empty list of them give the same markup: the
    // escaped name and no span.
    struct Row {
        std::string name;
        std::optional<std::vector<std::size_t>> positions;
        std::string markup;
    };
    const std::vector<Row> rows{
        {"a<b&c", std::nullopt, "a&lt;b&amp;c"},
        {"a<b&c", std::vector<std::size_t>{}, "a&lt;b&amp;c"},
        {"mail/work", std::vector<std::size_t>{0, 5},
         open + "m" + close + "ail/" + open + "w" + close + "ork"},
        {"mail/work", std::vector<std::size_t>{5, 6, 7, 8}, "mail/" + open + "work" + close},
        {"a>b", std::vector<std::size_t>{1}, "a" + open + "&gt;" + close + "b"},
        // Positions count characters, not bytes.
        {"été/x", std::vector<std::size_t>{1, 4}, "é" + open + "t" + close + "é/" + open + "x" + close},
    };
    // Neighbouring positions share one span: 5, 6, 7 and 8 in "mail/work" wrap "work" once, while
    // 0 and 5 make two spans. Escaping happens per character inside the runs, so a matched ">" is
    // still written as an entity.
    for (const Row& row : rows) EXPECT_EQ(highlight_markup(row.name, row.positions), row.markup) << row.name;
}

TEST(PickerMarkup, ToneFollowsTheTextsLightness) {
    const std::vector<std::size_t> positions{0};
    EXPECT_EQ(highlight_markup("ab", positions, HighlightTone::DarkText), open + "a" + close + "b");
    EXPECT_EQ(highlight_markup("ab", positions, HighlightTone::LightText),
              std::string("<span foreground=\"") + highlight_colour_light_text + "\" weight=\"bold\">a" +
                  close + "b");

    Picker picker;
    picker.apply(batch({"mail"}));
    // Ranks for "m" before a row is asked for by index; with a single entry, row 0 is "mail" and
    // its match is position 0.
    picker.render_rows("m");
    EXPECT_EQ(picker.row_markup("m", 0, HighlightTone::LightText),
              highlight_markup("mail", positions, HighlightTone::LightText));
}

// WCAG 2 relative luminance and contrast ratio of two "#rrggbb" colours.
double luminance(const std::string& hex) {
    double sum = 0;
    // The weights of red, green and blue add up to 1, so white has luminance 1 and black 0.
    const double weights[] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; ++i) {
        // The pairs of hex digits start at 1, 3 and 5, after the "#". In "#3584e4" the first pair
        // is 0x35, which is 53, or about 0.208 once divided by 255.
        const double c = std::stoi(hex.substr(1 + 2 * static_cast<std::size_t>(i), 2), nullptr, 16) / 255.0;
        // Undoes the sRGB curve, since luminance is a sum of linear light: dark values are
        // divided, the others go through the power. The 0.208 from above becomes about 0.036
        // before weighting.
        sum += weights[i] * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return sum;
}
// Puts the lighter colour on top, so the order of the arguments does not matter. Results run from
// 1 for equal luminance to 21 for black on white: 1.05 / 0.05.
double contrast(const std::string& a, const std::string& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(PickerMarkup, HighlightColoursReadOnAdwaitasRows) {
    // The backgrounds as GTK 4.8's Adwaita draws the rows (measured from the
    // screenshots of docs/picker.md): the light theme's list and selected
    // row; the tones were chosen for these, and the screenshot test measures
    // them in place.
    EXPECT_GE(contrast(highlight_colour_dark_text, "#ffffff"), 4.5);
    // The selected row is held to a lower ratio than the list. WCAG's level AA asks 4.5 of normal
    // text and 3 of large text.
    EXPECT_GE(contrast(highlight_colour_light_text, "#3584e4"), 3.0);
    // The colour keeps its hue: red above green above blue, as orange has.
    for (const std::string colour : {highlight_colour_dark_text, highlight_colour_light_text}) {
        const int r = std::stoi(colour.substr(1, 2), nullptr, 16);
        const int g = std::stoi(colour.substr(3, 2), nullptr, 16);
        const int b = std::stoi(colour.substr(5, 2), nullptr, 16);
        EXPECT_TRUE(r > g && g > b) << colour;
    }
}

TEST(PickerSelection, TheFirstRowIsSelectedAfterARedraw) {
    // With no rows there is nothing to select, so the result is empty and not row 0.
    EXPECT_EQ(row_after_redraw(0), std::nullopt);
    EXPECT_EQ(row_after_redraw(1), 0U);
    EXPECT_EQ(row_after_redraw(300), 0U);
    // Down from there moves to the second row; Enter takes the first, as
    // it does without a selection.
    EXPECT_EQ(row_below(row_after_redraw(3), 3), 1U);
}

// The first flag marks a finished walk, the second a failed one. A failure hides the count: the 12
// passed here does not show up in the text.
TEST(PickerStatus, TextsByState) {
    EXPECT_EQ(status_text(false, false, 0), "Loading: 0 matches so far (incomplete)");
    EXPECT_EQ(status_text(true, false, 300), "Complete: 300 matches");
    EXPECT_EQ(status_text(false, true, 12), "Index failed; results incomplete");
}

TEST(PickerModel, RowsFollowArrivalsAndQuery) {
    Picker picker;
    EXPECT_EQ(picker.status(), "Loading: 0 matches so far (incomplete)");
    picker.apply(batch({"web/mail", "mail/work", "bank"}));
    // An empty query lists by name, so "bank" leads although it arrived last.
    EXPECT_EQ(picker.render_rows(""), (V{"bank", "mail/work", "web/mail"}));
    EXPECT_EQ(picker.status(), "Loading: 3 matches so far (incomplete)");
    picker.apply(finished(false));
    EXPECT_EQ(picker.render_rows("mail work"), (V{open + "mail" + close + "/" + open + "work" + close}));
    // The count is that of the rows for the current query, not of the entries held, and the
    // wording stays plural for one.
    EXPECT_EQ(picker.status(), "Complete: 1 matches");
    // The ranking holds indices into the entries, which stay in order of arrival. Here row 0 is
    // index 1, because "mail/work" came second in the batch; using a row number directly on the
    // entries would pick "web/mail".
    EXPECT_EQ(picker.entries[picker.ranked.at(0)].name, "mail/work");
    EXPECT_EQ(picker.render_rows("zzz"), V{});
    EXPECT_EQ(picker.status(), "Complete: 0 matches");
}

// On an empty query the entries the window names come first, then the
// recent picks, then the rest by name; a typed query ranks by the filter
// alone.
TEST(PickerModel, EmptyQueryRanksTheWindowsEntriesThenRecentPicks) {
    // The process ID in the name keeps test runs that go on at the same time out of each other's
    // history.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("quillet-recent-" + std::to_string(::getpid()));
    // Picks add up in the directory, so one left behind by an earlier process with the same ID
    // would change the counts.
    std::filesystem::remove_all(dir);
    const std::int64_t today = today_utc();
    // "mail/work" is recorded twice and before the others. The cases below expect it ahead of the
    // single picks, so among picks of one day the number decides, not which came last.
    for (const char* name : {"mail/work", "mail/work", "bank/ing.de", "web/github.com/bob"}) {
        ASSERT_TRUE(record_pick(dir, name, today).has_value());
    }
    // Kept sorted by name, because the case with neither window nor picks uses this list itself as
    // the expected order.
    const std::vector<std::string> store = {"bank/ing.de", "mail/work", "ssh/db1", "web/github.com/alice",
                                            "web/github.com/bob", "zoo"};
    const auto rows = [](const Picker& picker) {
        V names;
        for (const std::size_t entry : picker.ranked) names.push_back(picker.entries[entry].name);
        return names;
    };
    // The window words and the recent picks are switched on separately, so each source of order is
    // seen alone, together and absent.
    struct Case {
        const char* what;
        WindowWords window;
        bool recent;
        V empty_query;
        const char* status;
    };
    // In the first case the title matches both github.com entries, and bob's goes first because it
    // has a pick while alice's has none; the remaining picks follow, then the rest by name. In the
    // second, "alice@db1" matches ssh/db1 and alice's entry. In the last, the window's words match
    // no entry, so the order stays by name and the status has no second part.
    const Case cases[] = {
        {"window and recent picks", {"firefox", "Sign in to GitHub · GitHub — Mozilla Firefox"}, true,
         {"web/github.com/bob", "web/github.com/alice", "mail/work", "bank/ing.de", "ssh/db1", "zoo"},
         "Complete: 6 matches; 2 entries match this window"},
        {"window only", {"foot", "alice@db1: ~"}, false,
         {"ssh/db1", "web/github.com/alice", "bank/ing.de", "mail/work", "web/github.com/bob", "zoo"},
         "Complete: 6 matches; 2 entries match this window"},
        {"recent picks only", {}, true,
         {"mail/work", "bank/ing.de", "web/github.com/bob", "ssh/db1", "web/github.com/alice", "zoo"},
         "Complete: 6 matches"},
        {"neither", {"firefox", "Mozilla Firefox"}, false, store, "Complete: 6 matches"},
    };
    for (const Case& c : cases) {
        Picker picker;
        // The window's words and the picks are in place before the ranking is asked for, as the
        // order for the empty query depends on both.
        picker.window = WindowMatcher(c.window);
        if (c.recent) picker.recent = *RecentPicks::load(dir, today);
        // The store comes in two batches, so the expected orders also need names from both to be
        // ranked together.
        picker.apply(batch({store.begin(), store.begin() + 3}));
        picker.apply(batch({store.begin() + 3, store.end()}));
        picker.apply(finished(false));
        picker.rerank("");
        EXPECT_EQ(rows(picker), c.empty_query) << c.what;
        EXPECT_EQ(picker.status(), c.status) << c.what;
        // Once typed, the filter alone.
        picker.rerank("b");
        // Rebuilds the store as one list in the order of the names, so that an index from
        // ranked_indices is also an index into the name list.
        std::vector<StoreEntry> entries;
        for (const std::string& name : store) entries.push_back({name, "/store/" + name + ".gpg"});
        V filtered;
        for (const std::size_t entry : ranked_indices(entries, "b")) filtered.push_back(store[entry]);
        EXPECT_EQ(rows(picker), filtered) << c.what;
        // The part about the window is gone for a typed query, even in the cases where entries
        // match the window.
        EXPECT_EQ(picker.status(), "Complete: " + std::to_string(filtered.size()) + " matches") << c.what;
    }
    EXPECT_EQ(window_match_text(1), "1 entry matches this window");
    std::filesystem::remove_all(dir);
}

TEST(PickerModel, HighlightUsesTheQueryAsTyped) {
    Picker picker;
    // The row keeps the entry's own spelling: typing "MA" highlights "Ma", not the letters as
    // typed.
    picker.apply(batch({"Mail"}));
    picker.apply(finished(false));
    // "MA" ranks the entry (ASCII letters compare case-insensitively) and
    // highlights it.
    EXPECT_EQ(picker.render_rows("MA"), (V{open + "Ma" + close + "il"}));
}

// A choice needs a finished walk, no failure and an existing row. Each of the three is taken away
// in turn, and the answer is then a null pointer, which callers have to test before use.
TEST(PickerChoice, OnlyAfterACompleteWalk) {
    Picker picker;
    picker.apply(batch({"b", "a"}));
    picker.render_rows("");
    EXPECT_EQ(picker.chosen_entry(std::nullopt), nullptr);  // still loading
    picker.apply(finished(false));
    picker.render_rows("");
    ASSERT_NE(picker.chosen_entry(std::nullopt), nullptr);
    EXPECT_EQ(picker.chosen_entry(std::nullopt)->name, "a");  // the first row, the best match
    // Row 1 is "b" although it arrived first, because a choice goes through the rows as ranked.
    EXPECT_EQ(picker.chosen_entry(1)->path, "/store/b.gpg");
    EXPECT_EQ(picker.chosen_entry(2), nullptr);  // beyond the rows

    picker.render_rows("nothing matches");
    EXPECT_EQ(picker.chosen_entry(std::nullopt), nullptr);

    // This picker does have a row to show, yet nothing can be chosen from it, with or without a
    // selection.
    Picker failed;
    failed.apply(batch({"a"}));
    failed.apply(finished(true));
    failed.render_rows("");
    EXPECT_EQ(failed.status(), "Index failed; results incomplete");
    EXPECT_EQ(failed.chosen_entry(std::nullopt), nullptr);
    EXPECT_EQ(failed.chosen_entry(0), nullptr);

    // A walk that finishes without any batch is complete with zero matches, which is a different
    // state from a failed one.
    Picker empty;
    empty.apply(finished(false));
    empty.render_rows("");
    EXPECT_EQ(empty.status(), "Complete: 0 matches");
    EXPECT_EQ(empty.chosen_entry(std::nullopt), nullptr);
}

TEST(PickerSelection, UpAndDownStayInsideTheList) {
    using O = std::optional<std::size_t>;
    struct Row {
        O selected;
        std::size_t rows;
        O up;
        O down;
    };
    // Without a selection both directions land on row 0, if there is one. At the ends the
    // selection stays where it is and does not wrap: from row 2 of 3, down gives 2 again and up
    // gives 1.
    const std::vector<Row> rows{
        {std::nullopt, 3, 0, 0},
        {0, 3, 0, 1},
        {1, 3, 0, 2},
        {2, 3, 1, 2},
        {std::nullopt, 0, std::nullopt, std::nullopt},
        {0, 1, 0, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row_above(row.selected, row.rows), row.up);
        EXPECT_EQ(row_below(row.selected, row.rows), row.down);
    }
}

TEST(PickerModel, ThreeHundredEntriesArriveInBatches) {
    Picker picker;
    for (int b = 0; b < 3; ++b) {
        std::vector<std::string> names;
        // Names run from e0 to e299 without repeats, so the counts below come from separate
        // entries.
        for (int i = 0; i < 100; ++i) names.push_back("e" + std::to_string(b * 100 + i));
        picker.apply(batch(names));
        picker.render_rows("");
        // Each batch adds to those before it, so the count goes 100, 200, 300 while the text still
        // says incomplete.
        EXPECT_EQ(picker.status(),
                  "Loading: " + std::to_string((b + 1) * 100) + " matches so far (incomplete)");
        // Even with all 300 entries present after the third batch, only the Finished message makes
        // a choice possible.
        EXPECT_EQ(picker.chosen_entry(std::nullopt), nullptr);
    }
    picker.apply(finished(false));
    picker.render_rows("");
    EXPECT_EQ(picker.status(), "Complete: 300 matches");
    EXPECT_NE(picker.chosen_entry(std::nullopt), nullptr);
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

TEST(PickerDecryptors, FailureKindsBecomeStatusTexts) {
    // An entry outside any store fails in its first step; the text is the
    // status line the window shows.
    const PickerDecryptors decryptors = default_decryptors();
    // Here the entry lies below the root that is passed in, but that root does not exist; the call
    // after it passes an entry outside the root. Both end with the same text.
    const auto selected = decryptors.selected("/nonexistent/store/x.gpg", "/nonexistent/store");
    ASSERT_FALSE(selected.has_value());
    EXPECT_EQ(selected.error(), "Password-store key IDs unavailable; select to retry or Esc to exit");
    const auto whole = decryptors.plaintext("/elsewhere/x.gpg", "/nonexistent/store");
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error(), "Password-store key IDs unavailable; select to retry or Esc to exit");

    // The texts are compared in full because they are what the user reads; a new wording has to be
    // entered here too.
    const std::vector<std::pair<DecryptError, std::string>> texts{
        {DecryptError::KeyIdsUnavailable,
         "Password-store key IDs unavailable; select to retry or Esc to exit"},
        {DecryptError::CertificatesUnavailable,
         "Public certificates unavailable; select to retry or Esc to exit"},
        {DecryptError::AgentUnavailable, "Agent unavailable; select to retry or Esc to exit"},
        {DecryptError::RecipientUnavailable, "Recipient unavailable; select to retry or Esc to exit"},
        {DecryptError::NotUnlocked, "Entry could not be unlocked; select to retry or Esc to exit"},
        {DecryptError::NotAuthenticated, "Entry could not be authenticated; select to retry or Esc to exit"},
    };
    for (const auto& [kind, text] : texts) EXPECT_EQ(decrypt_error_text(kind), text);
}

// What the entry lacks, as the status line says it.
TEST(PickerDecryptors, ItemFailureKindsBecomeStatusTexts) {
    // Asks only that each of these kinds has some text, with an empty choice passed in. Exact
    // wordings follow for a few of them and for the autotype kinds, which are not in this list.
    for (const ItemError error :
         {ItemError::PasswordUnusable, ItemError::NoLogin, ItemError::NoOneTimeCode, ItemError::NoField,
          ItemError::EmptyValue, ItemError::CounterBasedCode, ItemError::MalformedCodeUri,
          ItemError::MissingCodeSecret, ItemError::BadCodeSecret, ItemError::UnknownCodeAlgorithm,
          ItemError::BadCodeDigits, ItemError::BadCodePeriod, ItemError::CodeUnavailable}) {
        EXPECT_FALSE(item_error_text(error, {}).empty()) << static_cast<int>(error);
    }
    // The error kind alone cannot name the field, so the text takes "pin" from the choice that was
    // asked for.
    EXPECT_EQ(item_error_text(ItemError::NoField, {ItemKind::Field, "pin"}),
              "Entry has no field \"pin\"; choose another or Esc");
    // Shares its text with DecryptError::NotAuthenticated, so the two cases look alike in the
    // window.
    EXPECT_EQ(item_error_text(ItemError::PasswordUnusable, {}),
              "Entry could not be authenticated; select to retry or Esc to exit");
    EXPECT_EQ(item_error_text(ItemError::CounterBasedCode, {}),
              "HOTP codes are refused: quillet never writes the counter back into the entry");
    // A word is a value's text: cut when long, and shown as UTF-8.
    EXPECT_EQ(item_error_text({ItemError::AutotypeUnknownWord, ":tabb"}, {}),
              "Autotype line has \":tabb\", which is no key or pause; choose another or Esc");
    // The word has 41 bytes, 40 letters and one that is not UTF-8. The text keeps the first 32
    // characters and ends in an ellipsis, so the bad byte is cut away here.
    EXPECT_EQ(item_error_text({ItemError::AutotypeNoValue, std::string(40, 'x') + "\xff"}, {}),
              "Autotype line names \"" + std::string(32, 'x') +
                  "\u2026\", which this entry has no value for; choose another or Esc");
    // Short enough to stay whole, so the bad byte is seen to turn into U+FFFD with the letters
    // around it kept.
    EXPECT_EQ(item_error_text({ItemError::AutotypeNoValue, "pi\xffn"}, {}),
              "Autotype line names \"pi\uFFFDn\", which this entry has no value for; choose another or Esc");
    EXPECT_EQ(item_error_text(ItemError::AutotypeEmptyLine, {}), "Autotype line is empty; choose another or Esc");
}

TEST(PickerItems, ListFilterAndChoice) {
    ItemList list{"mail/work", entry_items(parse_entry("pw\nuser: a\nurl: u\npin: 1\n")), {}};
    // The filter fills the list of shown rows that the markup, the choice and the status all go
    // by, so it runs before any of them is asked, even for an empty query.
    list.filter("");
    std::vector<std::string> labels;
    for (std::size_t row = 0; row < list.shown.size(); ++row) labels.push_back(list.row_markup("", row));
    // Labels carry no values. The "user" line appears as "login", and "autotype" is offered
    // although this entry has no such line.
    EXPECT_EQ(labels, (V{"password", "login", "autotype", "url", "pin"}));
    EXPECT_EQ(list.status(), "Items of mail/work: 5; Enter delivers, Tab or Esc goes back");
    EXPECT_EQ(list.chosen(std::nullopt)->label, "password");

    // Typing filters and keeps the order; the choice follows the rows shown.
    list.filter("p");
    labels.clear();
    for (std::size_t row = 0; row < list.shown.size(); ++row) labels.push_back(list.row_markup("p", row));
    // "login" and "url" have no p and drop out. The p in "autotype" lies inside the word, a weaker
    // match than the one that starts "pin", yet it stays second: this list is filtered, not
    // ranked.
    EXPECT_EQ(labels, (V{open + "p" + close + "assword", "autoty" + open + "p" + close + "e",
                         open + "p" + close + "in"}));
    // The number counts shown rows: row 1 is now "autotype", while the second of all the items is
    // "login".
    EXPECT_EQ(list.chosen(1)->choice, (ItemChoice{ItemKind::Autotype, {}}));
    EXPECT_EQ(list.chosen(2)->choice, (ItemChoice{ItemKind::Field, "pin"}));
    // Three rows are shown, so row 3 is past the end even though the list holds five items.
    EXPECT_EQ(list.chosen(3), nullptr);
    list.filter("zzz");
    EXPECT_EQ(list.chosen(std::nullopt), nullptr);
    EXPECT_EQ(list.status(), "Items of mail/work: 0; Enter delivers, Tab or Esc goes back");
}

// The hint follows the rule for choosing: it is there only with a finished walk and at least one
// row. Loading, an empty result and a failed walk each leave the plain status.
TEST(PickerStatus, TabHintOnceAnEntryCanBeChosen) {
    Picker picker;
    picker.apply(batch({"mail/work", "bank"}));
    picker.render_rows("");
    EXPECT_EQ(status_with_tab_hint(picker), "Loading: 2 matches so far (incomplete)");
    picker.apply(finished(false));
    picker.render_rows("");
    EXPECT_EQ(status_with_tab_hint(picker), "Complete: 2 matches; Tab: login, fields, one-time code");
    picker.render_rows("zzz");
    EXPECT_EQ(status_with_tab_hint(picker), "Complete: 0 matches");

    Picker failed;
    failed.apply(batch({"a"}));
    failed.apply(finished(true));
    failed.render_rows("");
    EXPECT_EQ(status_with_tab_hint(failed), "Index failed; results incomplete");
}

TEST(PickerStatus, PlaceholderSaysWhatIsFiltered) {
    // Without an item list the search field works on the entries; with one, the text names the
    // entry whose items are filtered.
    EXPECT_EQ(search_placeholder(std::nullopt), "Search entries");
    const ItemList list{"mail/work", entry_items(parse_entry("pw\n")), {}};
    EXPECT_EQ(search_placeholder(list), "Filter the items of mail/work");
}

TEST(PickerStore, ProblemsTheWindowExplains) {
    // mkdtemp writes the name it made over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/qstore.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const std::filesystem::path file = dir / "file";
    // Leaves an empty file behind, used both as a root that is no directory and as a parent that
    // cannot contain one.
    std::FILE* made = std::fopen(file.c_str(), "w");
    ASSERT_NE(made, nullptr);
    std::fclose(made);

    struct Row {
        std::filesystem::path root;
        std::optional<StoreProblem> problem;
    };
    // A path below a plain file counts as missing; only a root that is itself a file is reported
    // as not a directory. An empty path is told apart from both, and an existing directory gives
    // no problem.
    const std::vector<Row> rows{
        {"", StoreProblem::EmptyVariable},
        {dir / "missing", StoreProblem::Missing},
        {dir / "missing" / "deeper", StoreProblem::Missing},
        {file / "below-a-file", StoreProblem::Missing},
        {file, StoreProblem::NotADirectory},
        {dir, std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(store_problem(row.root), row.problem) << row.root;

    EXPECT_EQ(store_problem_text(StoreProblem::Missing, "/home/u/.password-store"),
              "No password store at /home/u/.password-store. Make one there with pass init GPG-ID, or set "
              "PASSWORD_STORE_DIR to your store's directory.");
    EXPECT_EQ(store_problem_text(StoreProblem::NotADirectory, "/tmp/x"),
              "No password store at /tmp/x: it is not a directory. Set PASSWORD_STORE_DIR to your store's "
              "directory, or make a store with pass init GPG-ID.");
    // This text names no path, since an empty variable has none to show.
    EXPECT_EQ(
        store_problem_text(StoreProblem::EmptyVariable, ""),
        "No password store: PASSWORD_STORE_DIR is set but empty. Unset it to use ~/.password-store, or set "
        "it to your store's directory; pass init GPG-ID makes a new store.");
    // A path that is not UTF-8 is still named, with U+FFFD for what a label
    // cannot show.
    EXPECT_EQ(store_problem_text(StoreProblem::Missing, "/tmp/a\xff\xc3\xa9"),
              "No password store at /tmp/a\uFFFD\u00e9. Make one there with pass init GPG-ID, or set "
              "PASSWORD_STORE_DIR to your store's directory.");
    std::filesystem::remove_all(dir);
}

// A label is matched as one piece of text: typing it as shown, in any case
// and with blanks around it, keeps it; terms must follow each other in the
// label, in order, and a "/" in a field's key is an ordinary character.
TEST(PickerItems, FilterMatchesLabelsAsShown) {
    ItemList list{"bank",
                  entry_items(parse_entry("pw\nuser: a\nsecurity question: x\nweb/pin: 1\n"
                                          "otpauth://totp/x?secret=MZXW6\n")),
                  {}};
    // Sets the filter and then reads the labels through the shown indices, so each call replaces
    // the rows left by the one before.
    const auto shown = [&list](std::string_view query) {
        list.filter(query);
        V labels;
        for (const std::size_t index : list.shown) labels.push_back(list.items[index].label);
        return labels;
    };
    // The otpauth line is last in the entry, but its item comes before the named fields; those
    // keep the order of their lines.
    EXPECT_EQ(shown(""),
              (V{"password", "login", "autotype", "one-time code", "security question", "web/pin"}));
    // In "sec q" the first term is found in "security" and the second at the start of "question".
    // A term may begin inside the label, as "time code" does, and a blank typed for the "/" still
    // finds "web/pin". "one-time codes" fails on its last letter, which the label lacks.
    const std::vector<std::pair<std::string, V>> cases{
        {"one-time code", {"one-time code"}},
        {"One-Time Code", {"one-time code"}},
        {"  one-time   code ", {"one-time code"}},
        {"time code", {"one-time code"}},
        {"security question", {"security question"}},
        {"SECURITY QUESTION", {"security question"}},
        {"sec q", {"security question"}},
        {"web/pin", {"web/pin"}},
        {"web pin", {"web/pin"}},
        {"code one", {}},
        {"question security", {}},
        {"one-time codes", {}},
    };
    for (const auto& [query, labels] : cases) EXPECT_EQ(shown(query), labels) << query;
    // The matched characters are highlighted, the blank between the terms is not.
    list.filter("one-time code");
    // Stops the test here if the row is missing, because the next check reads row 0.
    ASSERT_EQ(list.shown.size(), 1u);
    EXPECT_EQ(list.row_markup("one-time code", 0), open + "one-time" + close + " " + open + "code" + close);
}

TEST(PickerItems, StatusHintOfTheItemOptions) {
    // Unlike the hint about Tab alone, this one is added while entries are still loading too. For
    // a field the text includes its key, as in "field pin".
    EXPECT_EQ(status_with_item_hint("Complete: 3 matches", {ItemKind::Autotype, {}}),
              "Complete: 3 matches; Enter: autotype, Tab: all items");
    EXPECT_EQ(status_with_item_hint("Complete: 3 matches", {ItemKind::OneTimeCode, {}}),
              "Complete: 3 matches; Enter: one-time code, Tab: all items");
    EXPECT_EQ(status_with_item_hint("Loading: 0 matches so far (incomplete)", {ItemKind::Field, "pin"}),
              "Loading: 0 matches so far (incomplete); Enter: field pin, Tab: all items");
}

TEST(PickerItems, TakeItemMakesTheResultOrTheStatusText) {
    SecretBuffer plaintext;
    plaintext.append("pw\nlogin: me\n");
    // A fixed time is passed in, so the outcome does not depend on when the test runs.
    const auto now = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
    auto autotype = take_item(plaintext, {ItemKind::Autotype, {}}, now, "mail/work");
    ASSERT_TRUE(autotype.has_value());
    EXPECT_EQ(autotype->kind, PickerResult::Kind::Autotype);
    // An autotype result carries the password as its secret next to the steps, while a login
    // result has no steps.
    EXPECT_EQ(autotype->secret.view(), "pw");
    // The entry has no autotype line, so these are the default steps: the login's text first and
    // the password last, with one step between them.
    ASSERT_EQ(autotype->autotype.steps.size(), 3u);
    EXPECT_EQ(autotype->autotype.steps[0].text.view(), "me");
    EXPECT_EQ(autotype->autotype.steps[2].text.view(), "pw");
    auto login = take_item(plaintext, {ItemKind::Login, {}}, now, "mail/work");
    ASSERT_TRUE(login.has_value());
    // The login is delivered with the same kind as a password; only the content of the secret
    // differs.
    EXPECT_EQ(login->kind, PickerResult::Kind::Password);
    EXPECT_EQ(login->secret.view(), "me");
    EXPECT_TRUE(login->autotype.steps.empty());
    EXPECT_EQ(take_item(plaintext, {ItemKind::OneTimeCode, {}}, now, "mail/work").error(),
              "Entry has no otpauth:// line; choose another or Esc");
    // The autotype line's refusal names its word.
    SecretBuffer lined;
    // "user" finds its value in the login line and ":tab" is accepted as a key, so "pin", for
    // which the entry has no field, is the first word that cannot be resolved.
    lined.append("pw\nlogin: me\nautotype: user :tab pin :enter\n");
    EXPECT_EQ(take_item(lined, {ItemKind::Autotype, {}}, now, "mail/work").error(),
              "Autotype line names \"pin\", which this entry has no value for; choose another or Esc");
}

}  // namespace
}  // namespace quillet
