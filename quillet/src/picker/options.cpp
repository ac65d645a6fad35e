/*
 * Reads delays, the paste chord and the Enter item out of the argument list. Each reader walks the
 * whole list by itself and shares no state with the others, so options may stand in any order;
 * what differs is which of several occurrences counts. For delays and the item the last usable one
 * wins, while for the chord the first valid one does.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "delivery_types.hpp"
#include "utf8.hpp"

namespace quillet {

namespace {

constexpr auto default_delay_seconds = static_cast<std::uint64_t>(kDefaultDelay.count());
constexpr auto max_delay_seconds = static_cast<std::uint64_t>(max_delay.count());

// Whole decimal digits with an optional leading "+"; no sign, blanks or
// overflow.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
    // `std::from_chars` accepts no leading "+", so one is dropped here; a second one, as in "++5",
    // still fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    // Comparing `stop` with `end` refuses trailing text such as "8s", which `from_chars` alone
    // would read as 8. A number too big for 64 bits sets `error`.
    if (error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

}  // namespace

// A bare option only marks itself present and does not reset the value: "--paste=3 --paste" gives
// 3 seconds, and "--paste=x" alone gives the default.
std::optional<std::chrono::seconds> flag_delay(std::span<const std::string> args, std::string_view option) {
    const std::string prefix = std::string(option) + "=";
    bool present = false;
    std::uint64_t value = default_delay_seconds;
    for (const std::string& arg : args) {
        if (arg.starts_with(prefix)) {
            present = true;
            if (const auto parsed = parse_seconds(std::string_view(arg).substr(prefix.size()))) {
                value = *parsed == 0 ? 1 : *parsed;
            }
        } else if (arg == option) {
            present = true;
        }
    }
    if (!present) return std::nullopt;
    // The cap must come before the cast, since a value near 2^64 would turn negative in the signed
    // `rep`.
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(value, max_delay_seconds)));
}

std::optional<PasteShortcut> paste_shortcut(std::span<const std::string> args, std::FILE* warnings) {
    const std::string prefix = std::string(paste_shortcut_option.name) + "=";
    for (const std::string& arg : args) {
        if (!arg.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(arg).substr(prefix.size());
        if (const auto chord = PasteShortcut::parse(rest)) return chord;
        std::fprintf(warnings, "quillet: ignoring unknown --paste-shortcut=%.*s (use ctrl+v or ctrl+shift+v)\n",
                     static_cast<int>(rest.size()), rest.data());
        std::fflush(warnings);
    }
    return std::nullopt;
}

// The three options compete for one result, so a later one replaces an earlier one of another
// kind. A blank field key is reported and skipped, which leaves the earlier choice standing.
std::optional<ItemChoice> enter_item(std::span<const std::string> args, std::FILE* warnings) {
    const std::string field_prefix = std::string(field_option.name) + "=";
    std::optional<ItemChoice> item;
    for (const std::string& arg : args) {
        if (arg == autotype_option.name) {
            item = ItemChoice{ItemKind::Autotype, {}};
        } else if (arg == otp_option.name) {
            item = ItemChoice{ItemKind::OneTimeCode, {}};
        } else if (arg.starts_with(field_prefix)) {
            const std::string_view key = std::string_view(arg).substr(field_prefix.size());
            // The search also gives `npos` for an empty key. The blanks are only tested for, not
            // trimmed: a key such as " user" keeps its space.
            if (key.find_first_not_of(" \t") == std::string_view::npos) {
                std::fputs("quillet: ignoring --field= without a key\n", warnings);
                std::fflush(warnings);
                continue;
            }
            item = ItemChoice{ItemKind::Field, std::string(key)};
        }
    }
    return item;
}

Options read_options(std::span<const std::string> args, std::FILE* warnings) {
    Options options;
    options.paste_delay = flag_delay(args, paste_option.name);
    options.clipboard_delay = flag_delay(args, clipboard_option.name);
    options.copy_delay = flag_delay(args, copy_delay_option.name);
    options.shortcut = paste_shortcut(args, warnings);
    return options;
}

std::vector<std::string> collect_arguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg(argv[i]);
        if (is_valid_utf8(arg)) args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace quillet
