#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "delivery_types.hpp"
#include "project_version.hpp"
#include "utf8.hpp"
#include "user_message.hpp"

namespace quillet {

namespace {

constexpr auto default_delay_seconds = static_cast<std::uint64_t>(kDefaultDelay.count());
constexpr auto max_delay_seconds = static_cast<std::uint64_t>(max_delay.count());

// Whole decimal digits with an optional leading "+"; no sign, blanks or
// overflow.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

// One line of the usage per entry of option_table, in its order: the form
// as typed, then what the option does.
struct OptionHelp {
    std::string_view form;
    std::string_view text;
};

constexpr std::array<OptionHelp, option_table.size()> option_help{{
    {"--paste[=SECONDS]",
     "paste with a Ctrl+V chord instead of typing; the copy is cleared after SECONDS (default 8)"},
    {"--clipboard[=SECONDS]", "only copy the password to the clipboard; cleared after SECONDS (default 8)"},
    {"--copy-delay[=SECONDS]",
     "how long Ctrl+C in the picker keeps the whole entry in the clipboard (default 8)"},
    {"--paste-shortcut=CHORD", "the paste chord, ctrl+v or ctrl+shift+v (default: chosen per window)"},
    {"--autotype", "Enter delivers the login, a Tab and the password"},
    {"--otp", "Enter delivers the current one-time code"},
    {"--field=KEY", "Enter delivers the value of the field KEY"},
    {"--recent", "rank recently picked entries first on an empty query, and record each pick (also "
                 "QUILLET_RECENT=1)"},
    {"--forget", "empty the record of recent picks and exit"},
    {"--help, -h", "print this help and exit"},
    {"--version", "print the version and exit"},
}};

constexpr bool help_follows_table = [] {
    for (std::size_t i = 0; i < option_table.size(); ++i) {
        if (!option_help[i].form.starts_with(option_table[i].name)) return false;
    }
    return true;
}();
static_assert(help_follows_table, "option_help lists the options of option_table in its order");

}  // namespace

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
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(value, max_delay_seconds)));
}

std::optional<PasteShortcut> paste_shortcut(std::span<const std::string> args, std::FILE* warnings) {
    const std::string prefix = std::string(paste_shortcut_option.name) + "=";
    for (const std::string& arg : args) {
        if (!arg.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(arg).substr(prefix.size());
        if (const auto chord = PasteShortcut::parse(rest)) return chord;
        write_user_message("ignoring unknown --paste-shortcut=" + std::string(rest) + " (use ctrl+v or ctrl+shift+v)",
                           warnings);
    }
    return std::nullopt;
}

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
            if (key.find_first_not_of(" \t") == std::string_view::npos) {
                write_user_message("ignoring --field= without a key", warnings);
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

std::vector<std::string> collect_arguments(int argc, const char* const* argv, std::FILE* warnings) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg(argv[i]);
        if (is_valid_utf8(arg)) {
            args.push_back(std::move(arg));
        } else {
            write_user_message("ignoring an argument that is not UTF-8", warnings);
        }
    }
    return args;
}

std::optional<InfoRequest> info_request(std::span<const std::string> args) {
    for (const std::string& arg : args) {
        if (arg == help_option.name || arg == help_short_name) return InfoRequest::Help;
        if (arg == version_option.name) return InfoRequest::Version;
        if (arg == forget_option.name) return InfoRequest::Forget;
    }
    return std::nullopt;
}

bool recent_requested(std::span<const std::string> args) {
    if (std::find(args.begin(), args.end(), recent_option.name) != args.end()) return true;
    const char* value = std::getenv(recent_variable);
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

std::string usage_text() {
    constexpr std::size_t column = 26;
    std::string text =
        "Usage: quillet [OPTION]...\n"
        "Pick an entry of the password store and type, paste or copy it into the\n"
        "window that had the focus. Bind it to a key of your desktop.\n"
        "\n"
        "Options:\n";
    constexpr std::size_t width = 79;
    for (const OptionHelp& option : option_help) {
        std::string line = "  " + std::string(option.form);
        line.resize(std::max(line.size() + 2, column), ' ');
        // The description wraps at word boundaries, continued in its column.
        std::string_view words = option.text;
        bool first_word = true;
        while (!words.empty()) {
            const std::size_t space = words.find(' ');
            const std::string_view word = words.substr(0, space);
            words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
            if (!first_word && line.size() + 1 + word.size() > width) {
                text += line + "\n";
                line.assign(column, ' ');
                first_word = true;
            }
            if (!first_word) line += ' ';
            line += word;
            first_word = false;
        }
        text += line + "\n";
    }
    text +=
        "\n"
        "Without --paste or --clipboard, quillet types into the window (Hyprland, Sway).\n"
        "The store is $PASSWORD_STORE_DIR or ~/.password-store. Other arguments are\n"
        "ignored with a warning. quillet(1) tells the keys, the modes and every message.\n";
    return text;
}

std::string version_text() {
    return "quillet " + std::string(project_version) + "\n";
}

bool is_known_argument(std::string_view arg) {
    for (const OptionName& option : option_table) {
        const bool bare = arg == option.name;
        const bool with_value =
            arg.size() > option.name.size() && arg.starts_with(option.name) && arg[option.name.size()] == '=';
        switch (option.value) {
            case OptionName::Value::Seconds:
                if (bare || with_value) return true;
                break;
            case OptionName::Value::Chord:
            case OptionName::Value::Key:
                if (with_value) return true;
                break;
            case OptionName::Value::Flag:
            case OptionName::Value::Exit:
                if (bare) return true;
                break;
        }
    }
    return arg == help_short_name;
}

void report_ignored_arguments(std::span<const std::string> args, std::FILE* warnings) {
    for (const std::string& arg : args) {
        if (is_known_argument(arg)) continue;
        write_user_message("ignoring unrecognised argument " + arg + " (quillet --help lists the options)", warnings);
    }
}

}  // namespace quillet
