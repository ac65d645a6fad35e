/*
 * Finds the store entries that fit a window, from the window's title and class. The constructor
 * lower-cases both, splits them into words and gives each useful word a bit number; match then
 * turns an entry name into a mask of the words it contains, and rank orders entries by their
 * masks. Bit n stands for words_[n], so masks mean something only to the matcher that made them.
 * The words are fixed once the constructor is done, and match and rank only read them.
 */
#include "window_match.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <limits>

#include "matching.hpp"

namespace quillet {

namespace {

// Words that never get a bit of their own, compared whole and after lower-casing, so a new one
// must be written in lower case. Listing a word also stops it from finding entries named after it:
// "mail" alone matches nothing, while "mail.example.org" as a whole still can.
constexpr std::string_view kCommonWords[] = {
    // Title words of sign-in pages, mail and everyday pages.
    "the", "and", "for", "from", "with", "without", "your", "you", "our", "are", "new", "tab", "page", "home",
    "sign", "signin", "signup", "log", "login", "logon", "logout", "account", "accounts", "welcome", "dashboard",
    "settings", "inbox", "private", "browsing", "window", "untitled", "loading", "index", "main", "start",
    "search", "results", "password", "passwords", "user", "users", "profile", "online", "free", "official",
    "site", "website", "web", "app", "apps", "help", "support", "about", "contact", "news", "mail", "email",
    "document", "file", "edit", "view",
    // Pieces of addresses.
    "http", "https", "www", "com", "org", "net", "html", "htm", "php", "localhost",
    // Browsers, mail clients, terminals, shells and the desktops they come
    // from: they name the application, never an entry.
    "mozilla", "firefox", "esr", "chromium", "chrome", "brave", "vivaldi", "opera", "edge", "safari",
    "epiphany", "qutebrowser", "librewolf", "thunderbird", "evolution", "terminal", "foot", "footclient",
    "kitty", "alacritty", "xterm", "urxvt", "rxvt", "konsole", "wezterm", "tilix", "terminator", "xfce4",
    "lxterminal", "qterminal", "gnome", "kde", "xfce", "desktop", "bash", "zsh", "fish", "tmux", "screen",
    "vim", "nvim", "emacs", "ssh", "sudo", "mosh", "sftp", "root", "tty", "console", "shell"};

// The classes (app_id, WM_CLASS) of browsers and terminals: the whole class
// names the application.
constexpr std::string_view kApplicationClasses[] = {
    "firefox", "firefox-esr", "org.mozilla.firefox", "navigator", "google-chrome", "chromium",
    "chromium-browser", "brave-browser", "vivaldi-stable", "microsoft-edge", "opera", "org.gnome.epiphany",
    "org.qutebrowser.qutebrowser", "librewolf", "foot", "footclient", "kitty", "alacritty",
    "org.gnome.terminal", "gnome-terminal-server", "org.gnome.console", "org.gnome.ptyxis", "xterm", "urxvt",
    "konsole", "org.kde.konsole", "org.wezfurlong.wezterm", "com.gexperts.tilix", "terminator",
    "xfce4-terminal", "lxterminal", "qterminal", "st-256color", "thunderbird"};

// A title's last part after " - ", " — " or " – " names the browser.
constexpr std::string_view kTitleSuffixes[] = {
    "mozilla firefox", "firefox", "firefox developer edition", "mozilla firefox private browsing",
    "google chrome", "chromium", "brave", "vivaldi", "microsoft edge", "microsoft\u200b edge", "opera",
    "web", "epiphany", "qutebrowser", "librewolf", "tor browser", "mozilla thunderbird"};

// One word per bit of the std::uint64_t mask. A larger limit needs a wider mask, since match
// shifts by the word's index.
constexpr std::size_t kMaxWords = 64;

bool is_joiner(UChar32 c) {
    return c == '.' || c == '-' || c == '_';
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// Digits, with or without joiners: counts, dates, versions ("7.2").
bool numeric(std::string_view word) {
    return std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || is_joiner(c); });
}

bool is_common(std::string_view word) {
    return std::find(std::begin(kCommonWords), std::end(kCommonWords), word) != std::end(kCommonWords);
}

// Runs of letters, digits and joiners of lower-cased text, joiners trimmed
// from both ends.
std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> found;
    std::string current;
    // Ends the current run. One made of joiners alone, such as the "-" between two title parts,
    // gives no token; "-foo." gives "foo".
    const auto flush = [&] {
        const auto first = current.find_first_not_of(".-_");
        if (first != std::string::npos) {
            const auto last = current.find_last_not_of(".-_");
            found.push_back(current.substr(first, last - first + 1));
        }
        current.clear();
    };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // U8_NEXT works with 32-bit offsets, so the text is capped at 1 MiB, which also bounds the
    // work on a huge title.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), 1U << 20));
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT has moved i past the character and sets c negative on ill-formed bytes, which
        // therefore end a run just as a space does.
        if (c >= 0 && (u_isalnum(c) != 0 || is_joiner(c))) {
            current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            flush();
        }
    }
    flush();
    return found;
}

// The parts of a token between joiners (and the given extra separators).
std::vector<std::string_view> parts(std::string_view token, std::string_view separators) {
    std::vector<std::string_view> found;
    std::size_t start = 0;
    while (start <= token.size()) {
        const std::size_t end = token.find_first_of(separators, start);
        const std::string_view part = token.substr(start, end == std::string_view::npos ? token.size() - start
                                                                                      : end - start);
        if (!part.empty()) found.push_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return found;
}

// The title without a browser's name at its end.
std::string_view without_browser_suffix(std::string_view lowered_title) {
    for (const std::string_view separator : {" - ", " \u2014 ", " \u2013 "}) {
        const std::size_t at = lowered_title.rfind(separator);
        if (at == std::string_view::npos) continue;
        const std::string_view tail = lowered_title.substr(at + separator.size());
        if (std::find(std::begin(kTitleSuffixes), std::end(kTitleSuffixes), tail) != std::end(kTitleSuffixes)) {
            return without_browser_suffix(lowered_title.substr(0, at));
        }
    }
    return lowered_title;
}

std::string lower(std::string_view text) {
    // Plain ASCII skips unicode_lower; match comes through here once for each entry name.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii) return unicode_lower(text);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::span<const std::string_view> common_window_words() {
    return kCommonWords;
}

WindowMatcher::WindowMatcher(const WindowWords& window) {
    const auto consider = [this](std::string word) {
        // Kept and ignored words are both looked through, so a repeated word takes neither a
        // second bit nor a second place in ignored_.
        const bool seen = index_.contains(word) ||
                          std::find(ignored_.begin(), ignored_.end(), word) != ignored_.end();
        if (seen) return;
        if (code_points(word) < 3 || numeric(word) || is_common(word) || words_.size() >= kMaxWords) {
            ignored_.push_back(std::move(word));
            return;
        }
        // The index is taken before the push, so it equals the word's place in words_; the word is
        // moved only after it has been copied into the index.
        index_.emplace(word, words_.size());
        words_.push_back(std::move(word));
    };
    const auto take = [&](std::string_view text) {
        for (std::string& token : tokens(text)) {
            const auto pieces = parts(token, ".-_");
            // A joined token counts as a whole and in pieces: "git.example.org" gives the words
            // "git.example.org", "git" and "example", while "org" is ignored as common. consider
            // gets a copy, so the pieces still point at intact text.
            if (pieces.size() > 1) consider(token);
            for (const std::string_view piece : pieces) consider(std::string(piece));
        }
    };
    // Kept in a named string because the suffix-free title is a view into it. The title goes
    // before the class, so its words get the first bits when there are more than 64.
    const std::string title = lower(window.title);
    take(without_browser_suffix(title));
    const std::string window_class = lower(window.window_class);
    const bool application =
        std::find(std::begin(kApplicationClasses), std::end(kApplicationClasses), window_class) !=
        std::end(kApplicationClasses);
    if (application) {
        if (!window_class.empty()) ignored_.push_back(window_class);
    } else {
        take(window_class);
    }
}

// With the words "git.example.org", "git" and "example" as bits 0 to 2, the entry
// "web/git.example.org/ann" gives the mask 7: the component matches whole, then by its pieces.
std::uint64_t WindowMatcher::match(std::string_view entry_name) const {
    if (words_.empty()) return 0;
    const std::string name = lower(entry_name);
    std::uint64_t mask = 0;
    const auto check = [&](std::string_view word) {
        // Neighbouring separators, or one at either end, give empty parts.
        if (word.empty()) return;
        if (const auto found = index_.find(word); found != index_.end()) {
            mask |= std::uint64_t{1} << found->second;
        }
    };
    // Called once per entry of the store: no container is built on the way.
    const auto for_each_part = [](std::string_view text, std::string_view separators, const auto& take) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = text.find_first_of(separators, start);
            take(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos) return;
            start = end + 1;
        }
    };
    for_each_part(name, "/", [&](std::string_view component) {
        check(component);
        if (component.find_first_of(".-_@ ") != std::string_view::npos) for_each_part(component, ".-_@ ", check);
    });
    return mask;
}

// masks and tie_scores are indexed by entry, while name_order lists entry indices in name order.
// Entries without a matching word are left out of the result.
std::vector<std::size_t> WindowMatcher::rank(std::span<const std::uint64_t> masks,
                                             std::span<const std::size_t> name_order,
                                             std::span<const double> tie_scores) const {
    std::array<std::size_t, kMaxWords> matched{};
    // Most entries match nothing: only set bits are visited.
    for (const std::uint64_t mask : masks) {
        // rest &= rest - 1 clears the lowest set bit: 0b110 becomes 0b100, then 0. Afterwards
        // matched[n] is the number of entries that contain word n.
        for (std::uint64_t rest = mask; rest != 0; rest &= rest - 1) ++matched[static_cast<std::size_t>(std::countr_zero(rest))];
    }
    std::vector<std::pair<double, std::size_t>> scored;
    for (std::size_t position = 0; position < name_order.size(); ++position) {
        const std::size_t entry = name_order[position];
        if (entry >= masks.size() || masks[entry] == 0) continue;
        double score = 0;
        for (std::uint64_t rest = masks[entry]; rest != 0; rest &= rest - 1) {
            const auto bit = static_cast<std::size_t>(std::countr_zero(rest));
            // A word with a dot, such as a host name, weighs three times a plain one, and each
            // weight is shared among the entries it matches. A host found in one entry adds 3, a
            // plain word found in four adds 0.25. The divisor is at least 1, because this entry's
            // own mask was counted above.
            const double weight = words_[bit].find('.') != std::string::npos ? 3.0 : 1.0;
            score += weight / static_cast<double>(matched[bit]);
        }
        // Keeps the position, not the entry: positions go in rising, so the stable sort leaves
        // full ties in name order.
        scored.emplace_back(score, position);
    }
    // Best score first; equal scores by the tie scores, then in name order.
    const auto tie = [&](std::size_t position) {
        const std::size_t entry = name_order[position];
        // A short or empty tie_scores is allowed; entries beyond its end count as 0.
        return entry < tie_scores.size() ? tie_scores[entry] : 0.0;
    };
    std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
        // Entries with the same mask add the same terms in the same order, so their scores are
        // exactly equal and the tie scores decide.
        if (a.first != b.first) return a.first > b.first;
        return tie(a.second) > tie(b.second);
    });
    std::vector<std::size_t> ranked;
    ranked.reserve(scored.size());
    for (const auto& [score, position] : scored) ranked.push_back(name_order[position]);
    return ranked;
}

}  // namespace quillet
