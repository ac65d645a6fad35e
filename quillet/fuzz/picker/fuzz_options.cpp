// The command line: the input, split at NUL bytes, is argv after the program
// name, read as quillet reads it at start (collect_arguments, read_options,
// enter_item).
// The results are checked against a separate statement of the rules.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "utf8.hpp"

namespace {

[[noreturn]] void fault() {
    __builtin_trap();
}

// The last parsable "NAME=digits" wins (0 counts as 1, "+" may lead, no
// overflow), a bare NAME counts as present; 8 when nothing parsed.
std::optional<std::uint64_t> expected_delay(const std::vector<std::string>& args, std::string_view option) {
    bool present = false;
    std::uint64_t value = 8;
    const std::string prefix = std::string(option) + "=";
    for (const std::string& arg : args) {
        if (arg == option) {
            present = true;
            continue;
        }
        if (arg.compare(0, prefix.size(), prefix) != 0) continue;
        present = true;
        std::string_view digits = std::string_view(arg).substr(prefix.size());
        if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
        if (digits.empty()) continue;
        std::uint64_t v = 0;
        bool ok = true;
        for (const char c : digits) {
            if (c < '0' || c > '9' || __builtin_mul_overflow(v, 10u, &v) ||
                __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
                ok = false;
                break;
            }
        }
        if (ok) value = v == 0 ? 1 : v;
    }
    if (!present) return std::nullopt;
    return value;
}

void check_delay(const std::optional<std::chrono::seconds>& got, const std::vector<std::string>& args,
                 std::string_view option) {
    const auto want = expected_delay(args, option);
    if (got.has_value() != want.has_value()) fault();
    if (!got) return;
    if (got->count() < 1 || *got > quillet::max_delay) fault();
    const auto cap = static_cast<std::uint64_t>(quillet::max_delay.count());
    if (static_cast<std::uint64_t>(got->count()) != (*want < cap ? *want : cap)) fault();
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink == nullptr) return 0;

    // argv as the kernel hands it over: NUL-terminated strings.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<const char*> argv{"quillet"};
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\0') {
            argv.push_back(text.c_str() + start);
            start = i + 1;
        }
    }
    const auto args = quillet::collect_arguments(static_cast<int>(argv.size()), argv.data(), sink);
    // Exactly the valid UTF-8 arguments, in order.
    std::size_t kept = 0;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (!quillet::is_valid_utf8(argv[i])) continue;
        if (kept >= args.size() || args[kept] != argv[i]) fault();
        ++kept;
    }
    if (kept != args.size()) fault();

    // Every argument no option takes is named, whatever its bytes.
    quillet::report_ignored_arguments(args, sink);
    const quillet::Options options = quillet::read_options(args, sink);
    check_delay(options.paste_delay, args, "--paste");
    check_delay(options.clipboard_delay, args, "--clipboard");
    check_delay(options.copy_delay, args, "--copy-delay");

    std::optional<quillet::PasteShortcut> want;
    for (const std::string& arg : args) {
        if (arg.compare(0, 17, "--paste-shortcut=") != 0) continue;
        const std::string chord = lower(std::string_view(arg).substr(17));
        if (chord == "ctrl+v") want = quillet::PasteShortcut::CtrlV;
        if (chord == "ctrl+shift+v") want = quillet::PasteShortcut::CtrlShiftV;
        if (want) break;
    }
    if (options.shortcut != want) fault();

    // The item of Enter: the last of --autotype, --otp and --field=KEY with
    // a KEY that is not all blanks.
    std::optional<quillet::ItemChoice> item;
    for (const std::string& arg : args) {
        if (arg == "--autotype") item = quillet::ItemChoice{quillet::ItemKind::Autotype, {}};
        if (arg == "--otp") item = quillet::ItemChoice{quillet::ItemKind::OneTimeCode, {}};
        if (arg.starts_with("--field=") && arg.find_first_not_of(" \t", 8) != std::string::npos)
            item = quillet::ItemChoice{quillet::ItemKind::Field, arg.substr(8)};
    }
    if (quillet::enter_item(args, sink) != item) fault();
    return 0;
}
