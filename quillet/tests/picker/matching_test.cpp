#include "matching.hpp"
#include "reference_ranking.hpp"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillet {
namespace {

using Positions = std::vector<std::size_t>;

struct MatchCase {
    std::string query;
    std::string name;
    std::optional<Positions> positions;
    std::int64_t score;  // of the match, when there is one
};

std::ostream& operator<<(std::ostream& out, const MatchCase& c) { return out << c.query << " ~ " << c.name; }

class Match : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Match, PositionsAndScore) {
    const MatchCase& c = GetParam();
    const auto positions = match_indices(c.query, c.name);
    EXPECT_EQ(positions, c.positions);
    if (positions && c.positions) {
        EXPECT_EQ(match_score(*positions, c.name), c.score);
    }
}

// "\u00e9" is é, "\u00c9" is É, "\xc2\x85" is U+0085 (NEXT LINE), "\x0b" is
// the vertical tab; the last two are white space and split terms.
INSTANTIATE_TEST_SUITE_P(
    Cases, Match,
    ::testing::Values(
        MatchCase{"wo", "mail/work", Positions{5, 6}, 15},
        MatchCase{"mw", "mail/work", Positions{0, 5}, 19},
        MatchCase{"mail work", "mail/work", Positions{0, 1, 2, 3, 5, 6, 7, 8}, 10 + 15 + 10 - 1 + 15},
        MatchCase{"mail work", "mail/x/workshop", Positions{0, 1, 2, 3, 7, 8, 9, 10}, 10 + 15 + 10 - 2 + 15},
        MatchCase{"mail work", "mailwork", std::nullopt, 0},
        MatchCase{"work mail", "mail/work", std::nullopt, 0},
        MatchCase{"a b", "a/b", Positions{0, 2}, 19},
        MatchCase{"a b", "ab", std::nullopt, 0},
        MatchCase{"a b", "ab/b", std::nullopt, 0},  // greedy: nothing is undone
        MatchCase{"ac", "a-b/c", Positions{0, 4}, 18},
        MatchCase{"", "anything", Positions{}, 0},
        MatchCase{"  \t ", "anything", Positions{}, 0},
        MatchCase{"MAIL", "mail/work", Positions{0, 1, 2, 3}, 25},
        MatchCase{"mail", "MAIL/work", Positions{0, 1, 2, 3}, 25},
        MatchCase{"zz", "mail/work", std::nullopt, 0},
        MatchCase{"x", "", std::nullopt, 0},
        // Positions count characters, not bytes.
        MatchCase{"\u00e9t\u00e9", "caf\u00e9/\u00e9t\u00e9", Positions{3, 6, 7}, -2 + 5},
        MatchCase{"\u00e9", "\u00c9cole", std::nullopt, 0},
        MatchCase{"\u00c9", "\u00e9cole", std::nullopt, 0},
        MatchCase{"\u00c9", "\u00c9cole", Positions{0}, 10},
        // Skipped non-ASCII characters cost like separators; skipped letters
        // and digits cost nothing.
        MatchCase{"ab", "a\u00e9\u00e9b", Positions{0, 3}, 10 - 2},
        MatchCase{"ab", "a12b", Positions{0, 3}, 10},
        MatchCase{"ab", "a._b", Positions{0, 3}, 10 - 2},
        // Unicode white space splits terms; look-alikes do not.
        MatchCase{"a\xc2\x85" "b", "a/b", Positions{0, 2}, 19},
        MatchCase{"a\x0b" "b", "a/b", Positions{0, 2}, 19},
        MatchCase{"a\u3000b", "a/b", Positions{0, 2}, 19},
        MatchCase{"a\u200b" "b", "a/b", std::nullopt, 0},
        MatchCase{"a\u200b" "b", "a\u200b/b", Positions{0, 1, 3}, 10 + 5 + 10 - 1},
        MatchCase{"a\u200b" "b", "a\u200bb", Positions{0, 1, 2}, 10 + 5 + 5},
        // A later term may start right after the "/".
        MatchCase{"a b c", "a/b/c", Positions{0, 2, 4}, 10 + 10 - 1 + 10 - 1},
        MatchCase{"site user", "github.com/alice", std::nullopt, 0},
        MatchCase{"git ali", "github.com/alice", Positions{0, 1, 2, 11, 12, 13}, 10 + 5 + 5 + 10 - 2 + 5 + 5}));

TEST(MatchScore, IgnoresPositionsOutsideTheName) {
    const Positions positions{0, 9};
    EXPECT_EQ(match_score(positions, "ab"), 10);
}

std::vector<StoreEntry> entries_named(const std::vector<std::string>& names) {
    std::vector<StoreEntry> entries;
    for (const std::string& name : names) entries.push_back(StoreEntry{name, "/store/" + name + ".gpg"});
    return entries;
}

std::vector<std::string> names_of(const std::vector<StoreEntry>& entries, const std::vector<std::size_t>& indices) {
    std::vector<std::string> names;
    for (std::size_t i : indices) names.push_back(entries[i].name);
    return names;
}

// The tables are checked on the free function; the Ranker and the
// character-wise reference must agree with it every time.
std::vector<std::size_t> rank_both(const std::vector<StoreEntry>& entries, std::string_view query) {
    const auto ranked = ranked_indices(entries, query);
    Ranker ranker;
    ranker.append(entries);
    EXPECT_EQ(ranker.ranked_indices(query), ranked) << "query: " << query;
    EXPECT_EQ(testing::reference_ranked_indices(entries, query), ranked) << "query: " << query;
    return ranked;
}

TEST(Ranking, EmptyAndBlankQueriesListEverythingByName) {
    const auto entries = entries_named({"work/mail", "bank", "Zeta", "alpha", "bank", "\u00e9t\u00e9", "a"});
    const std::vector<std::size_t> by_name{2, 6, 3, 1, 4, 0, 5};  // bytes: "Z" < "a" < "b" ...; stable for "bank"
    EXPECT_EQ(rank_both(entries, ""), by_name);
    EXPECT_EQ(rank_both(entries, "  "), by_name);
    EXPECT_EQ(rank_both(entries, "\xc2\x85\t"), by_name);
}

TEST(Ranking, EqualScoresGoByName) {
    const auto entries = entries_named({"apple", "alpha"});
    EXPECT_EQ(names_of(entries, rank_both(entries, "a")), (std::vector<std::string>{"alpha", "apple"}));
}

TEST(Ranking, HigherScoresFirst) {
    const auto entries = entries_named({"xwork", "mail/work", "w-o-r-k", "work", "none"});
    // work 10+15=25 (3 adjacent + start); mail/work 25; xwork 0+15; w-o-r-k 10-3
    EXPECT_EQ(names_of(entries, rank_both(entries, "work")),
              (std::vector<std::string>{"mail/work", "work", "xwork", "w-o-r-k"}));
}

TEST(Ranking, QueryCaseDoesNotMatterForAscii) {
    const auto entries = entries_named({"Mail/Work", "mail/home", "email"});
    EXPECT_EQ(rank_both(entries, "MAIL"), rank_both(entries, "mail"));
    EXPECT_EQ(rank_both(entries, "MaIl").size(), 3U);
}

TEST(Ranking, NoMatchGivesNothing) {
    const auto entries = entries_named({"mail/work", "bank"});
    EXPECT_TRUE(rank_both(entries, "qqq").empty());
    EXPECT_TRUE(rank_both({}, "a").empty());
    EXPECT_TRUE(rank_both({}, "").empty());
}

TEST(Ranking, QueryIsLowerCasedByFullUnicodeRules) {
    const auto entries = entries_named({"\u00e9cole", "\u00c9COLE", "ecole", "\u03c3\u03bf\u03c6/i\u0307x"});
    // "É" folds to "é": admits "école", never "ÉCOLE" (names are not folded).
    EXPECT_EQ(names_of(entries, rank_both(entries, "\u00c9")), (std::vector<std::string>{"\u00e9cole"}));
    // Greek capitals fold too.
    EXPECT_EQ(names_of(entries, rank_both(entries, "\u03a3\u039f")),
              (std::vector<std::string>{"\u03c3\u03bf\u03c6/i\u0307x"}));
    // "İ" lower-cases to two characters, "i" and U+0307.
    EXPECT_EQ(names_of(entries, rank_both(entries, "\u0130x")),
              (std::vector<std::string>{"\u03c3\u03bf\u03c6/i\u0307x"}));
}

// Final_Sigma: a capital sigma lowers to final "ς" only after a cased letter
// and not before one; alone, or before a letter, it is "σ".
TEST(Ranking, SigmaFollowsFinalSigma) {
    const auto entries = entries_named({"\u03c3", "\u03c2", "\u03b1\u03c2", "\u03b1\u03c3\u03b1"});
    EXPECT_EQ(names_of(entries, rank_both(entries, "\u03a3")),
              (std::vector<std::string>{"\u03c3", "\u03b1\u03c3\u03b1"}));
    EXPECT_EQ(names_of(entries, rank_both(entries, "\u0391\u03a3")),
              (std::vector<std::string>{"\u03b1\u03c2"}));
    EXPECT_EQ(names_of(entries, rank_both(entries, "\u0391\u03a3\u0391")),
              (std::vector<std::string>{"\u03b1\u03c3\u03b1"}));
}

// A Turkish locale, generated for this test into a directory of its own (the
// system's locale directory may not be writable), made the process's locale
// the way GTK makes LANG the picker's.
class TurkishLocale : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/qloc-XXXXXX";
        ASSERT_NE(::mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
        const std::string command = "localedef -i tr_TR -f UTF-8 " + dir_ + "/tr_TR.UTF-8 >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "localedef could not build tr_TR.UTF-8";
        ::setenv("LOCPATH", dir_.c_str(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr);
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;
};

TEST_F(TurkishLocale, CapitalIMatchesLikeEverywhereElse) {
    // The locale is in force: GLib's locale-following lower-casing gives the
    // dotless i here.
    std::unique_ptr<gchar, decltype(&g_free)> glib(g_utf8_strdown("I", -1), &g_free);
    ASSERT_STREQ(glib.get(), "\u0131");

    const auto entries = entries_named({"mail/work", "mail/home", "\u0131x", "bank"});
    const auto lower = rank_both(entries, "mail");
    EXPECT_EQ(names_of(entries, lower), (std::vector<std::string>{"mail/home", "mail/work"}));
    EXPECT_EQ(rank_both(entries, "MAIL"), lower);
    EXPECT_EQ(rank_both(entries, "MAIL WORK"), rank_both(entries, "mail work"));
    EXPECT_TRUE(rank_both(entries, "IX").empty()) << "\"I\" is not the dotless \"\u0131\"";
}

TEST(Ranking, StableForEqualNamesAndScores) {
    const auto entries = entries_named({"b/x", "a/x", "b/x", "a/x"});
    EXPECT_EQ(rank_both(entries, "x"), (std::vector<std::size_t>{1, 3, 0, 2}));
}

TEST(Ranking, ShorterPrefixNameFirst) {
    const auto entries = entries_named({"abc", "ab", "ab/c"});
    EXPECT_EQ(rank_both(entries, "a"), (std::vector<std::size_t>{1, 2, 0}));
}

TEST(Ranking, InvalidUtf8QueryIsRepairedNotRead) {
    const auto entries = entries_named({"a\xef\xbf\xbd" "b", "ab"});
    EXPECT_EQ(rank_both(entries, "a\xff"), (std::vector<std::size_t>{0}));
}

// Random names and queries drawn from a small alphabet, so that matches,
// ties and the "/" rule all happen often: both byte-wise rankings must agree
// with the character-wise reference on every one, the Ranker also when fed
// in pieces.
TEST(Ranking, RankerAgreesWithReferenceOnRandomInput) {
    const std::vector<std::string> alphabet{"a", "b", "B", "c", "/", "-", ".", "1", "\u00e9", "\u00c9", "\u20ac", "\U0001F511", " "};
    std::mt19937 random(12345);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::vector<StoreEntry> entries;
    for (int i = 0; i < 600; ++i) {
        std::string name;
        const std::size_t length = 1 + pick(10);
        for (std::size_t k = 0; k < length; ++k) name += alphabet[pick(alphabet.size() - 1)];
        entries.push_back(StoreEntry{name, name});
    }
    Ranker ranker;
    std::size_t fed = 0;
    for (int q = 0; q < 300; ++q) {
        const std::size_t more = std::min(entries.size() - fed, pick(80));
        ranker.append(std::span<const StoreEntry>(entries).subspan(fed, more));
        fed += more;
        ASSERT_EQ(ranker.size(), fed);
        std::string query;
        const std::size_t length = pick(6);
        for (std::size_t k = 0; k < length; ++k) query += alphabet[pick(alphabet.size())];
        const std::span<const StoreEntry> seen(entries.data(), fed);
        const auto expected = testing::reference_ranked_indices(seen, query);
        ASSERT_EQ(ranked_indices(seen, query), expected) << "query '" << query << "' over " << fed;
        ASSERT_EQ(ranker.ranked_indices(query), expected) << "query '" << query << "' over " << fed;
    }
}

}  // namespace
}  // namespace quillet
