#include "options.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "project_version.hpp"

namespace quillet {
namespace {

using std::chrono::seconds;
using Args = std::vector<std::string>;

struct DelayCase {
    Args args;
    const char* option;
    std::optional<seconds> expected;
};

class FlagDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(FlagDelay, ReadsTheOption) {
    const DelayCase& c = GetParam();
    EXPECT_EQ(flag_delay(c.args, c.option), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlagDelay,
    ::testing::Values(
        DelayCase{{}, "--paste", std::nullopt}, DelayCase{{"--paste"}, "--paste", seconds(8)},
        DelayCase{{"--paste=3"}, "--paste", seconds(3)}, DelayCase{{"--paste=0"}, "--paste", seconds(1)},
        DelayCase{{"--paste=+5"}, "--paste", seconds(5)}, DelayCase{{"--paste=-5"}, "--paste", seconds(8)},
        DelayCase{{"--paste=abc"}, "--paste", seconds(8)}, DelayCase{{"--paste="}, "--paste", seconds(8)},
        DelayCase{{"--paste=+"}, "--paste", seconds(8)}, DelayCase{{"--paste=-"}, "--paste", seconds(8)},
        DelayCase{{"--paste=++5"}, "--paste", seconds(8)}, DelayCase{{"--paste= 5"}, "--paste", seconds(8)},
        DelayCase{{"--paste=5 "}, "--paste", seconds(8)}, DelayCase{{"--paste=0x10"}, "--paste", seconds(8)},
        DelayCase{{"--paste=99999999999999999999"}, "--paste", seconds(8)},
        // The largest 64-bit value parses and is kept as the longest delay,
        // which can still be added to any clock reading.
        DelayCase{{"--paste=18446744073709551615"}, "--paste", max_delay},
        DelayCase{{"--paste=3155760000"}, "--paste", max_delay},
        DelayCase{{"--paste=3155760001"}, "--paste", max_delay},
        DelayCase{{"--paste=3155759999"}, "--paste", seconds(3155759999)},
        DelayCase{{"--paste=18446744073709551616"}, "--paste", seconds(8)},
        DelayCase{{"--paste=007"}, "--paste", seconds(7)},
        DelayCase{{"--copy-delay=3", "--copy-delay=x", "--copy-delay=5"}, "--copy-delay", seconds(5)},
        DelayCase{{"--copy-delay=5", "--copy-delay=x"}, "--copy-delay", seconds(5)},
        DelayCase{{"--copy-delay=5", "--copy-delay"}, "--copy-delay", seconds(5)},
        DelayCase{{"--pasted"}, "--paste", std::nullopt},
        DelayCase{{"--paste-shortcut=ctrl+v"}, "--paste", std::nullopt},
        DelayCase{{"--paste-shortcut"}, "--paste", std::nullopt},
        DelayCase{{"-paste"}, "--paste", std::nullopt}, DelayCase{{"--PASTE"}, "--paste", std::nullopt},
        DelayCase{{"--clipboard=2", "--paste=4"}, "--clipboard", seconds(2)},
        DelayCase{{"--clipboard=2", "--paste=4"}, "--paste", seconds(4)},
        DelayCase{{"--help", "word", "--clipboard"}, "--clipboard", seconds(8)},
        DelayCase{{"--help", "word"}, "--clipboard", std::nullopt}));

// A file that collects what the code writes as warnings.
class Capture {
public:
    Capture() : file_(std::tmpfile()) {}
    ~Capture() {
        if (file_ != nullptr) std::fclose(file_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    [[nodiscard]] std::FILE* file() const { return file_; }

    [[nodiscard]] std::string text() const {
        std::fflush(file_);
        std::rewind(file_);
        std::string all;
        char chunk[256];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, file_)) > 0) all.append(chunk, got);
        return all;
    }

private:
    std::FILE* file_;
};

struct ShortcutCase {
    Args args;
    std::optional<PasteShortcut> expected;
    std::string warnings;
};

class PasteShortcutOption : public ::testing::TestWithParam<ShortcutCase> {};

TEST_P(PasteShortcutOption, ParsesAndWarns) {
    const ShortcutCase& c = GetParam();
    Capture capture;
    ASSERT_NE(capture.file(), nullptr);
    EXPECT_EQ(paste_shortcut(c.args, capture.file()), c.expected);
    EXPECT_EQ(capture.text(), c.warnings);
}

const std::string bad_warning =
    "quillet: ignoring unknown --paste-shortcut=bad (use ctrl+v or ctrl+shift+v)\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, PasteShortcutOption,
    ::testing::Values(
        ShortcutCase{{}, std::nullopt, ""},
        ShortcutCase{{"--paste-shortcut=ctrl+v"}, PasteShortcut::CtrlV, ""},
        ShortcutCase{{"--paste-shortcut=CTRL+SHIFT+V"}, PasteShortcut::CtrlShiftV, ""},
        ShortcutCase{{"--paste-shortcut=Ctrl+Shift+v"}, PasteShortcut::CtrlShiftV, ""},
        ShortcutCase{{"--paste-shortcut=bad", "--paste-shortcut=ctrl+v"}, PasteShortcut::CtrlV, bad_warning},
        ShortcutCase{{"--paste-shortcut=ctrl+v", "--paste-shortcut=bad"}, PasteShortcut::CtrlV, ""},
        ShortcutCase{
            {"--paste-shortcut=ctrl+shift+v", "--paste-shortcut=ctrl+v"}, PasteShortcut::CtrlShiftV, ""},
        ShortcutCase{{"--paste-shortcut= ctrl+v"},
                     std::nullopt,
                     "quillet: ignoring unknown --paste-shortcut= ctrl+v (use ctrl+v or ctrl+shift+v)\n"},
        ShortcutCase{{"--paste-shortcut="},
                     std::nullopt,
                     "quillet: ignoring unknown --paste-shortcut= (use ctrl+v or ctrl+shift+v)\n"},
        ShortcutCase{
            {"--paste-shortcut=bad", "--paste-shortcut=ctrl-v"},
            std::nullopt,
            bad_warning + "quillet: ignoring unknown --paste-shortcut=ctrl-v (use ctrl+v or ctrl+shift+v)\n"},
        ShortcutCase{{"--paste-shortcut=%s%n"},
                     std::nullopt,
                     "quillet: ignoring unknown --paste-shortcut=%s%n (use ctrl+v or ctrl+shift+v)\n"},
        ShortcutCase{{"--paste-shortcut", "--paste-shortcut-x=ctrl+v", "x--paste-shortcut=ctrl+v"},
                     std::nullopt,
                     ""}));

TEST(PasteShortcutOption, WarnsOnStandardErrorByDefault) {
    const Args args{"--paste-shortcut=bad", "--paste-shortcut=ctrl+shift+v"};
    ::testing::internal::CaptureStderr();
    const auto chord = paste_shortcut(args);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), bad_warning);
    EXPECT_EQ(chord, PasteShortcut::CtrlShiftV);
}

TEST(ReadOptions, ReadsAllFourFromOneList) {
    const Args args{"--paste=2", "--clipboard", "stray", "--copy-delay=0", "--paste-shortcut=ctrl+v",
                    "--help"};
    Capture capture;
    const Options options = read_options(args, capture.file());
    EXPECT_EQ(options.paste_delay, seconds(2));
    EXPECT_EQ(options.clipboard_delay, seconds(8));
    EXPECT_EQ(options.copy_delay, seconds(1));
    EXPECT_EQ(options.shortcut, PasteShortcut::CtrlV);
    EXPECT_EQ(capture.text(), "");
}

TEST(FlagDelay, LongestDelayFitsInClockArithmetic) {
    const auto deadline = std::chrono::steady_clock::now() + max_delay;
    EXPECT_GT(deadline, std::chrono::steady_clock::now());
    EXPECT_GT(std::chrono::system_clock::now() + max_delay, std::chrono::system_clock::now());
}

TEST(ReadOptions, NothingGivenIsAllAbsent) {
    Capture capture;
    const Options options = read_options(Args{}, capture.file());
    EXPECT_FALSE(options.paste_delay || options.clipboard_delay || options.copy_delay || options.shortcut);
}

TEST(CollectArguments, SkipsTheProgramNameAndArgumentsThatAreNotUtf8) {
    const char* argv[] = {"quillet", "--paste=\xff", "--clipboard=3", "\xc3\xa9t\xc3\xa9", "\xed\xa0\x80"};
    Capture capture;
    const Args args = collect_arguments(5, argv, capture.file());
    EXPECT_EQ(args, (Args{"--clipboard=3", "\xc3\xa9t\xc3\xa9"}));
    EXPECT_EQ(capture.text(),
              "quillet: ignoring an argument that is not UTF-8\n"
              "quillet: ignoring an argument that is not UTF-8\n");
    // The broken "--paste=" argument cannot turn paste mode on.
    EXPECT_EQ(flag_delay(args, "--paste"), std::nullopt);
}

TEST(EnterItemOption, TheLastItemOptionWins) {
    struct Row {
        Args args;
        std::optional<ItemChoice> expected;
        std::string warnings;
    };
    const std::vector<Row> rows{
        {{}, std::nullopt, ""},
        {{"--paste", "--autotype=yes", "--otp=1", "--field", "--fields=pin", "autotype"}, std::nullopt, ""},
        {{"--autotype"}, ItemChoice{ItemKind::Autotype, {}}, ""},
        {{"--otp"}, ItemChoice{ItemKind::OneTimeCode, {}}, ""},
        {{"--field=pin"}, ItemChoice{ItemKind::Field, "pin"}, ""},
        {{"--field=two words"}, ItemChoice{ItemKind::Field, "two words"}, ""},
        {{"--otp", "--field=URL", "--autotype"}, ItemChoice{ItemKind::Autotype, {}}, ""},
        {{"--autotype", "--otp"}, ItemChoice{ItemKind::OneTimeCode, {}}, ""},
        {{"--otp", "--field= \t"},
         ItemChoice{ItemKind::OneTimeCode, {}},
         "quillet: ignoring --field= without a key\n"},
        {{"--field="}, std::nullopt, "quillet: ignoring --field= without a key\n"},
    };
    for (const Row& row : rows) {
        Capture capture;
        EXPECT_EQ(enter_item(row.args, capture.file()), row.expected);
        EXPECT_EQ(capture.text(), row.warnings);
    }
}

TEST(InfoRequest, TheFirstOfHelpVersionAndForgetCounts) {
    struct Row {
        Args args;
        std::optional<InfoRequest> expected;
    };
    const std::vector<Row> rows{
        {{}, std::nullopt},
        {{"--paste", "word"}, std::nullopt},
        {{"--help"}, InfoRequest::Help},
        {{"-h"}, InfoRequest::Help},
        {{"--version"}, InfoRequest::Version},
        {{"--clipboard", "--version", "--help"}, InfoRequest::Version},
        {{"-h", "--version"}, InfoRequest::Help},
        {{"--helpme", "--help=1", "-H", "--HELP", "-version", "--version=1", "-hv"}, std::nullopt},
        {{"--paste", "--forget"}, InfoRequest::Forget},
        {{"--forget", "--help"}, InfoRequest::Forget},
        {{"--version", "--forget"}, InfoRequest::Version},
        {{"--forget=1", "--forgot", "--recent"}, std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(info_request(row.args), row.expected) << ::testing::PrintToString(row.args);
}

// The variable lets a key binding that cannot pass options ask for
// "--recent"; "" and "0" leave it off.
TEST(RecentRequested, ByTheOptionOrTheVariable) {
    struct Row {
        Args args;
        const char* variable;
        bool expected;
    };
    const std::vector<Row> rows{
        {{}, nullptr, false},
        {{"--recent"}, nullptr, true},
        {{"--paste", "--recent=1"}, nullptr, false},
        {{}, "1", true},
        {{}, "yes", true},
        {{}, "", false},
        {{}, "0", false},
        {{"--recent"}, "0", true},
    };
    for (const Row& row : rows) {
        if (row.variable == nullptr) {
            ::unsetenv(recent_variable);
        } else {
            ::setenv(recent_variable, row.variable, 1);
        }
        EXPECT_EQ(recent_requested(row.args), row.expected)
            << ::testing::PrintToString(row.args) << " " << (row.variable ? row.variable : "(unset)");
    }
    ::unsetenv(recent_variable);
}

TEST(Usage, NamesEveryOptionOnALineOfItsOwn) {
    const std::string usage = usage_text();
    EXPECT_TRUE(usage.starts_with("Usage: quillet [OPTION]...\n")) << usage;
    for (const OptionName& option : option_table) {
        EXPECT_NE(usage.find("\n  " + std::string(option.name)), std::string::npos) << option.name << "\n"
                                                                                    << usage;
    }
    EXPECT_NE(usage.find(", -h "), std::string::npos) << usage;
    // Every line fits a terminal of 80 columns.
    std::size_t start = 0;
    while (start < usage.size()) {
        const std::size_t end = usage.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the usage ends with a line feed";
        EXPECT_LE(end - start, 80U) << usage.substr(start, end - start);
        start = end + 1;
    }
}

TEST(Version, IsTheProjectVersion) {
    EXPECT_EQ(version_text(), "quillet " + std::string(project_version) + "\n");
}

struct IgnoredCase {
    Args args;
    std::string warnings;
};

class IgnoredArguments : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredArguments, NamesEachOne) {
    const IgnoredCase& c = GetParam();
    Capture capture;
    report_ignored_arguments(c.args, capture.file());
    EXPECT_EQ(capture.text(), c.warnings);
}

std::string ignored(const std::string& arg) {
    return "quillet: ignoring unrecognised argument " + arg + " (quillet --help lists the options)\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoredArguments,
    ::testing::Values(
        IgnoredCase{{}, ""},
        // Every form an option takes, unreadable values included: those
        // count as given, and a bad chord or key has its own warning.
        IgnoredCase{{"--paste", "--paste=3", "--paste=abc", "--clipboard", "--clipboard=", "--copy-delay=5",
                     "--paste-shortcut=ctrl+v", "--paste-shortcut=bad", "--autotype", "--otp", "--field=pin",
                     "--field=", "--help", "-h", "--version"},
                    ""},
        IgnoredCase{{"--clipbaord"}, ignored("--clipbaord")},
        IgnoredCase{{"--paste", "--pasted", "word", "--clipboard"}, ignored("--pasted") + ignored("word")},
        IgnoredCase{{"--paste-shortcut", "--field", "--otp=1", "--autotype=yes", "--help=1", "-x", "--PASTE"},
                    ignored("--paste-shortcut") + ignored("--field") + ignored("--otp=1") +
                        ignored("--autotype=yes") + ignored("--help=1") + ignored("-x") + ignored("--PASTE")},
        IgnoredCase{{"", "%s%n"}, ignored("") + ignored("%s%n")}));

}  // namespace
}  // namespace quillet
