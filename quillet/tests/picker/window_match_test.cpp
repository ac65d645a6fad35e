// Which entries the window the picker came from ranks first, on the titles
// and classes of real windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "window_match.hpp"

namespace quillet {
namespace {

// A store in name order.
const std::vector<std::string> kStore = {
    "apps/firefox-sync",       "bank/ing.de",          "bank/sparkasse",         "mail/work",
    "shop/amazon.de",          "ssh/db1",              "ssh/db2",                "ssh/web-1",
    "travel/ÖBB",              "web/accounts.google.com/me", "web/github.com/alice", "web/github.com/bob",
    "web/gitlab.com/alice",    "work/slack",
};

std::vector<std::string> ranked_for(const WindowMatcher& matcher) {
    std::vector<std::uint64_t> masks;
    for (const std::string& name : kStore) masks.push_back(matcher.match(name));
    std::vector<std::size_t> order(kStore.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<std::string> names;
    for (const std::size_t entry : matcher.rank(masks, order)) names.push_back(kStore[entry]);
    return names;
}

TEST(WindowMatch, RealWindowTitles) {
    struct Case {
        const char* title;
        const char* window_class;
        std::vector<std::string> first;    // the matching entries, best first
        std::vector<std::string> ignored;  // among the words set aside
    };
    const Case cases[] = {
        {"Sign in to GitHub · GitHub — Mozilla Firefox", "firefox",
         {"web/github.com/alice", "web/github.com/bob"},
         {"sign", "in", "to", "firefox"}},
        {"GitLab · Sign in - Google Chrome", "google-chrome", {"web/gitlab.com/alice"}, {"sign", "google-chrome"}},
        {"Google Account - Mozilla Firefox", "org.mozilla.firefox", {"web/accounts.google.com/me"},
         {"account", "org.mozilla.firefox"}},
        // A host name decides more than a name part, and the user's own
        // name, in many entries, less than the host.
        {"alice@db1: ~", "foot", {"ssh/db1", "web/github.com/alice", "web/gitlab.com/alice"}, {"foot"}},
        {"root@web-1: /var/log", "kitty", {"ssh/web-1"}, {"root", "web", "log", "kitty"}},
        {"ssh db2", "Alacritty", {"ssh/db2"}, {"ssh", "alacritty"}},
        {"https://ing.de/login", "chromium", {"bank/ing.de"}, {"https", "login", "de"}},
        {"Amazon.de: Online-Shopping - Mozilla Firefox Private Browsing", "firefox", {"shop/amazon.de"},
         {"online"}},
        {"Slack | general | Acme", "Slack", {"work/slack"}, {}},
        {"Sparkasse – Anmelden", "", {"bank/sparkasse"}, {}},
        {"ÖBB Ticketshop", "", {"travel/ÖBB"}, {}},
        // Nothing matches: the count, words and a host no entry has.
        {"Inbox (3) - jsmith@example.org - Mozilla Thunderbird", "thunderbird", {},
         {"inbox", "org", "thunderbird"}},
        {"Mozilla Firefox", "firefox", {}, {"mozilla", "firefox"}},
        {"", "", {}, {}},
    };
    for (const Case& c : cases) {
        const WindowMatcher matcher(WindowWords{c.window_class, c.title});
        EXPECT_EQ(ranked_for(matcher), c.first) << c.title;
        for (const std::string& word : c.ignored) {
            const auto& ignored = matcher.ignored();
            EXPECT_NE(std::find(ignored.begin(), ignored.end(), word), ignored.end())
                << c.title << ": \"" << word << "\" should be set aside";
            const auto& words = matcher.words();
            EXPECT_EQ(std::find(words.begin(), words.end(), word), words.end()) << c.title << ": " << word;
        }
    }
}

TEST(WindowMatch, CommonWordsNeverDecide) {
    // A title of nothing but common words, the browser's name and short
    // words matches nothing, even in a store that names them.
    std::string title;
    for (const std::string_view word : common_window_words()) title += std::string(word) + " ";
    const WindowMatcher matcher(WindowWords{"firefox", title + "- Mozilla Firefox"});
    EXPECT_TRUE(matcher.empty()) << matcher.words().front();
    EXPECT_EQ(matcher.match("web/firefox/login"), 0U);
}

TEST(WindowMatch, EntryWordsAreComponentsAndTheirParts) {
    const WindowMatcher matcher(WindowWords{"", "github.com alice db1 Straße"});
    ASSERT_EQ(matcher.words(), (std::vector<std::string>{"github.com", "github", "alice", "db1", "straße"}));
    struct Case {
        const char* name;
        std::uint64_t mask;
    };
    for (const Case c : {Case{"web/github.com/alice", 0b00111}, Case{"web/GitHub", 0b00010},
                         Case{"alice@db1", 0b01100}, Case{"web/githubusercontent.com", 0},
                         Case{"STRASSE/x", 0}, Case{"home/Straße", 0b10000}, Case{"db10", 0}}) {
        EXPECT_EQ(matcher.match(c.name), c.mask) << c.name;
    }
}

}  // namespace
}  // namespace quillet
