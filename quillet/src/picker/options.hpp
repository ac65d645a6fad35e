// The command-line options of quillet: three delays and the paste chord.
//
// Every argument that is not one of these is ignored without a message;
// there is no help or version option, since quillet runs from a key binding.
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

#include "paste_shortcut.hpp"

namespace quillet {

// Every option quillet reads. The readers below take their names from here,
// and the man page's test lists the options from here, so the page and the
// parser cannot drift apart.
struct OptionName {
    enum class Value : std::uint8_t {
        Seconds,  // "NAME" alone or "NAME=SECONDS"
        Chord,    // "NAME=CHORD" only
    };
    std::string_view name;
    Value value;
};

inline constexpr OptionName paste_option{"--paste", OptionName::Value::Seconds};
inline constexpr OptionName clipboard_option{"--clipboard", OptionName::Value::Seconds};
inline constexpr OptionName copy_delay_option{"--copy-delay", OptionName::Value::Seconds};
inline constexpr OptionName paste_shortcut_option{"--paste-shortcut", OptionName::Value::Chord};

inline constexpr std::array<OptionName, 4> option_table{paste_option, clipboard_option, copy_delay_option,
                                                        paste_shortcut_option};

// The longest delay handed on. Any 64-bit count of seconds parses, but the
// delays end up added to clock readings in nanoseconds, where the largest
// would overflow; a hundred years (of 365.25 days) waits just as long for
// every practical purpose and stays clear of that for any clock.
inline constexpr std::chrono::seconds max_delay{36525LL * 24 * 3600};

// "--paste", "--clipboard" or "--copy-delay", either bare (8 seconds) or as
// "NAME=SECONDS". Absent when the option does not occur. The last parsable
// value wins, an unparsable one keeps the previous value, 0 becomes 1;
// values above max_delay give max_delay.
[[nodiscard]] std::optional<std::chrono::seconds> flag_delay(std::span<const std::string> args, std::string_view option);

// The first valid "--paste-shortcut=CHORD". Every invalid chord before it is
// reported on `warnings` as "quillet: ignoring unknown --paste-shortcut=...".
[[nodiscard]] std::optional<PasteShortcut> paste_shortcut(std::span<const std::string> args, std::FILE* warnings = stderr);

struct Options {
    std::optional<std::chrono::seconds> paste_delay;      // "--paste": retained copy of the paste paths
    std::optional<std::chrono::seconds> clipboard_delay;  // "--clipboard": clipboard mode
    std::optional<std::chrono::seconds> copy_delay;       // "--copy-delay": whole-entry copy
    std::optional<PasteShortcut> shortcut;                // "--paste-shortcut="
};

// Reads the four options in start-up order (the three delays, then the
// chord, whose warnings go to `warnings`).
Options read_options(std::span<const std::string> args, std::FILE* warnings = stderr);

// The process arguments after the program name. An argument that is not
// valid UTF-8 cannot name an option and is left out.
std::vector<std::string> collect_arguments(int argc, const char* const* argv);

}  // namespace quillet
