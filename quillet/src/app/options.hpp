// The command-line options of quillet: three delays, the paste chord,
// which item of the chosen entry Enter delivers, and --help and --version.
//
// Every other argument is ignored, with a word on standard error that names
// it: quillet usually runs from a key binding, where a mistyped option
// would otherwise go unnoticed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entry_fields.hpp"
#include "paste_shortcut.hpp"

namespace quillet {

// Every option quillet reads. The readers below take their names from here,
// and the man page's test lists the options from here, so the page and the
// parser cannot drift apart.
struct OptionName {
    enum class Value : std::uint8_t {
        Seconds,  // "NAME" alone or "NAME=SECONDS"
        Chord,    // "NAME=CHORD" only
        Flag,     // "NAME" alone
        Key,      // "NAME=KEY" only
        Exit,     // "NAME" alone: print something and exit
    };
    std::string_view name;
    Value value;
};

inline constexpr OptionName paste_option{"--paste", OptionName::Value::Seconds};
inline constexpr OptionName clipboard_option{"--clipboard", OptionName::Value::Seconds};
inline constexpr OptionName copy_delay_option{"--copy-delay", OptionName::Value::Seconds};
inline constexpr OptionName paste_shortcut_option{"--paste-shortcut", OptionName::Value::Chord};
inline constexpr OptionName autotype_option{"--autotype", OptionName::Value::Flag};
inline constexpr OptionName otp_option{"--otp", OptionName::Value::Flag};
inline constexpr OptionName field_option{"--field", OptionName::Value::Key};
inline constexpr OptionName recent_option{"--recent", OptionName::Value::Flag};
inline constexpr OptionName forget_option{"--forget", OptionName::Value::Exit};
inline constexpr OptionName help_option{"--help", OptionName::Value::Exit};
inline constexpr OptionName version_option{"--version", OptionName::Value::Exit};
// "-h" is the short spelling of "--help".
inline constexpr std::string_view help_short_name = "-h";

inline constexpr std::array<OptionName, 11> option_table{
    paste_option, clipboard_option, copy_delay_option, paste_shortcut_option, autotype_option, otp_option,
    field_option, recent_option,    forget_option,     help_option,           version_option};

// The environment variable that asks for "--recent" from a key binding that
// cannot pass options: any value but empty and "0".
inline constexpr const char* recent_variable = "QUILLET_RECENT";

// The longest delay handed on. Any 64-bit count of seconds parses, but the
// delays end up added to clock readings in nanoseconds, where the largest
// would overflow; a hundred years (of 365.25 days) waits just as long for
// every practical purpose and stays clear of that for any clock.
inline constexpr std::chrono::seconds max_delay{36525LL * 24 * 3600};

// "--paste", "--clipboard" or "--copy-delay", either bare (8 seconds) or as
// "NAME=SECONDS". Absent when the option does not occur. The last parsable
// value wins, an unparsable one keeps the previous value, 0 becomes 1;
// values above max_delay give max_delay.
[[nodiscard]] std::optional<std::chrono::seconds> flag_delay(std::span<const std::string> args,
                                                             std::string_view option);

// The first valid "--paste-shortcut=CHORD". Every invalid chord before it is
// reported on `warnings` as "quillet: ignoring unknown --paste-shortcut=...".
[[nodiscard]] std::optional<PasteShortcut> paste_shortcut(std::span<const std::string> args,
                                                          std::FILE* warnings = stderr);

// "--autotype", "--otp" or "--field=KEY": the item that Enter delivers
// instead of the first line, the last of them winning. Absent when none
// occurs. "--field=" with a blank key is reported on `warnings` as
// "quillet: ignoring --field= without a key" and skipped.
[[nodiscard]] std::optional<ItemChoice> enter_item(std::span<const std::string> args,
                                                   std::FILE* warnings = stderr);

struct Options {
    std::optional<std::chrono::seconds> paste_delay;      // "--paste": retained copy of the paste paths
    std::optional<std::chrono::seconds> clipboard_delay;  // "--clipboard": clipboard mode
    std::optional<std::chrono::seconds> copy_delay;       // "--copy-delay": whole-entry copy
    std::optional<PasteShortcut> shortcut;                // "--paste-shortcut="
};

// Reads the four options in start-up order (the three delays, then the
// chord, whose warnings go to `warnings`). The item of Enter is read apart,
// by `enter_item`: only the picker needs it.
Options read_options(std::span<const std::string> args, std::FILE* warnings = stderr);

// The process arguments after the program name. An argument that is not
// valid UTF-8 cannot name an option: it is left out, and reported on
// `warnings` as "quillet: ignoring an argument that is not UTF-8".
std::vector<std::string> collect_arguments(int argc, const char* const* argv, std::FILE* warnings = stderr);

// "--recent", or QUILLET_RECENT set to a value other than "" and "0":
// recent picks rank after the window's matches on an empty query, and a
// pick is recorded.
[[nodiscard]] bool recent_requested(std::span<const std::string> args);

// What "--help" (or "-h"), "--version" and "--forget" ask for instead of a
// run.
enum class InfoRequest : std::uint8_t { Help, Version, Forget };

// The first of "--help", "-h", "--version" and "--forget" in the arguments;
// nothing when none is given.
[[nodiscard]] std::optional<InfoRequest> info_request(std::span<const std::string> args);

// The text of "--help": how to call quillet, and every option of
// `option_table` with what it does.
[[nodiscard]] std::string usage_text();

// The line of "--version": "quillet VERSION".
[[nodiscard]] std::string version_text();

// Whether some option takes the argument in this form, with any value
// ("--paste=abc" is taken: the delay keeps its previous value).
[[nodiscard]] bool is_known_argument(std::string_view arg);

// Reports every argument that no option takes on `warnings`, one line each:
// "quillet: ignoring unrecognised argument ARG (quillet --help lists the
// options)". Nothing else changes: the run goes on as without them.
void report_ignored_arguments(std::span<const std::string> args, std::FILE* warnings = stderr);

}  // namespace quillet
