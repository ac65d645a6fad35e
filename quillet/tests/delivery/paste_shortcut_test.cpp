/*
 * Checks two ways of arriving at a PasteShortcut with tables of cases: parsing a chord written as
 * text, and choosing a chord from a window class. Each row of a table becomes a test of its own,
 * which hands the row's text to the function under test and compares the outcome with the row's
 * expected value. The rows share no state, so a new case needs just a new row.
 */
#include "paste_shortcut.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillet {
namespace {

// `text` is a std::string so that it can hold a NUL inside: the row built with length 7 carries
// the six characters of "ctrl+v" and a NUL after them. An expected nullopt means that the text
// must be refused.
struct ParseCase {
    std::string text;
    std::optional<PasteShortcut> expected;
};

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, AcceptsTheTwoChordsInAnyLetterCase) {
    // The quotes in the failure message make a leading or trailing blank visible.
    EXPECT_EQ(PasteShortcut::parse(GetParam().text), GetParam().expected) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    ::testing::Values(ParseCase{"ctrl+v", PasteShortcut::CtrlV}, ParseCase{"ctrl+V", PasteShortcut::CtrlV},
                      ParseCase{"CTRL+V", PasteShortcut::CtrlV}, ParseCase{"ctrl+shift+v", PasteShortcut::CtrlShiftV},
                      ParseCase{"CTRL+SHIFT+V", PasteShortcut::CtrlShiftV},
                      ParseCase{"cTrL+sHiFt+v", PasteShortcut::CtrlShiftV}, ParseCase{"", std::nullopt},
                      ParseCase{"ctrl-v", std::nullopt}, ParseCase{"ctrl + v", std::nullopt},
                      ParseCase{" ctrl+v", std::nullopt}, ParseCase{"ctrl+v ", std::nullopt},
                      ParseCase{"shift+ctrl+v", std::nullopt}, ParseCase{"v", std::nullopt},
                      ParseCase{"ctrl+v\n", std::nullopt}, ParseCase{std::string("ctrl+v\0", 7), std::nullopt},
                      // Only ASCII letters fold: the long s (U+017F), which full
                      // Unicode case folding turns into "s", stays itself.
                      ParseCase{"ctrl+\xc5\xbfhift+v", std::nullopt}));

struct ClassCase {
    std::string window_class;
    PasteShortcut expected;
};

class ForClass : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ForClass, TerminalsTakeCtrlShiftV) {
    EXPECT_EQ(shortcut_for_class(GetParam().window_class), GetParam().expected) << GetParam().window_class;
}

// Near misses stand next to the hits: "XTERMINAL" must give CtrlShiftV, but "XTerm" and "kit ty"
// must give CtrlV, as must the empty class.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForClass,
    ::testing::Values(ClassCase{"org.wezfurlong.wezterm", PasteShortcut::CtrlShiftV},
                      ClassCase{"Alacritty", PasteShortcut::CtrlShiftV}, ClassCase{"footclient", PasteShortcut::CtrlShiftV},
                      ClassCase{"foot", PasteShortcut::CtrlShiftV}, ClassCase{"kitty", PasteShortcut::CtrlShiftV},
                      ClassCase{"org.kde.konsole", PasteShortcut::CtrlShiftV},
                      ClassCase{"xfce4-terminal", PasteShortcut::CtrlShiftV},
                      ClassCase{"gnome-terminal-server", PasteShortcut::CtrlShiftV},
                      ClassCase{"XTERMINAL", PasteShortcut::CtrlShiftV}, ClassCase{"firefox", PasteShortcut::CtrlV},
                      ClassCase{"", PasteShortcut::CtrlV}, ClassCase{"XTerm", PasteShortcut::CtrlV},
                      ClassCase{"kit ty", PasteShortcut::CtrlV}, ClassCase{"f\xc3\xb6ot", PasteShortcut::CtrlV}));

TEST(PasteShortcut, DebugNamesAndValues) {
    EXPECT_EQ(PasteShortcut(PasteShortcut::CtrlV).debug_name(), "CtrlV");
    EXPECT_EQ(PasteShortcut(PasteShortcut::CtrlShiftV).debug_name(), "CtrlShiftV");
    // Reordering the enumerators or widening the type fails here, even where the names still
    // match.
    EXPECT_EQ(static_cast<int>(PasteShortcut::CtrlV), 0);
    EXPECT_EQ(static_cast<int>(PasteShortcut::CtrlShiftV), 1);
    EXPECT_EQ(sizeof(PasteShortcut), 1U);
}

}  // namespace
}  // namespace quillet
