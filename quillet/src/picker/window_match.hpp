// Which store entries the window the picker was opened from names: its
// title and its class (or app_id) are split into words, the words that
// cannot tell one entry from another are set aside, and an entry matches
// when one of its name's words is one of the rest.
//
// The words of a window. Letters and digits make words, joined by ".",
// "-" and "_" ("github.com", "db-1"); everything else separates them. A
// joined word also gives its parts ("github", "com"). Words are compared
// after full Unicode lower-casing, as the filter does. Set aside are:
//   - words of fewer than three characters, and numbers ("2024", "7.2");
//   - the application's own name: a browser's suffix of the title
//     (" - Mozilla Firefox", " — Google Chrome"), and the class of a browser
//     or terminal as a whole;
//   - common words of titles ("sign", "the", "login", "inbox", "mozilla",
//     "firefox", "terminal", "www", "com" and so on; `common_window_words`).
// An entry's words are its path components and their parts split at ".",
// "-", "_", "@" and spaces: "web/github.com/alice" has "web",
// "github.com", "github", "com" and "alice".
//
// Ranking: a window word that matches few entries tells more than one that
// matches many, so each matched word adds 1 (3 for a host name, a word with
// a dot) divided by the number of entries it matches; the entries with the
// highest sums come first, ties by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "window_words.hpp"

namespace quillet {

[[nodiscard]] std::span<const std::string_view> common_window_words();

class WindowMatcher {
public:
    WindowMatcher() = default;
    explicit WindowMatcher(const WindowWords& window);

    // No word decides: nothing is ranked by the window.
    [[nodiscard]] bool empty() const noexcept { return words_.empty(); }
    // The deciding words, lower-cased, at most 64, in order of appearance.
    [[nodiscard]] const std::vector<std::string>& words() const noexcept { return words_; }
    // The words set aside, lower-cased, in order of appearance.
    [[nodiscard]] const std::vector<std::string>& ignored() const noexcept { return ignored_; }

    // Bit i set: the entry's name has words()[i] among its words.
    [[nodiscard]] std::uint64_t match(std::string_view entry_name) const;

    // The entries whose mask is not zero, best first. `masks` holds one
    // mask per entry (`match` of its name); `name_order` is every entry
    // index in name order. Equal matches go by `tie_scores` (one per
    // entry, higher first) when given, then by name.
    [[nodiscard]] std::vector<std::size_t> rank(std::span<const std::uint64_t> masks,
                                                std::span<const std::size_t> name_order,
                                                std::span<const double> tie_scores = {}) const;

private:
    std::vector<std::string> words_;
    std::vector<std::string> ignored_;
    // Looked up by string_view: matching an entry allocates no key.
    struct WordHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view word) const noexcept { return std::hash<std::string_view>{}(word); }
    };
    std::unordered_map<std::string, std::size_t, WordHash, std::equal_to<>> index_;
};

}  // namespace quillet
