// quillet's options as its own parser reads them, for the man page test:
// one line per entry of `option_table`, "NAME seconds N" for a delay, where
// N is what the parser makes of the bare option, "NAME chord" for the chord,
// "NAME flag" for an option given alone (an item choice or --recent) and "NAME key" for one that takes a
// field key (each after the parser has read it so), "NAME exit" for one that
// prints something and exits (--help, --version). Every option must appear in
// the usage that --help prints. With the arguments "chord VALUE...", one line
// per VALUE: the chord the parser reads from "--paste-shortcut=VALUE", or
// "none".
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"

namespace {

using quillet::OptionName;

int print_table() {
    const std::string usage = quillet::usage_text();
    for (const OptionName& option : quillet::option_table) {
        const std::string name(option.name);
        if (usage.find("  " + name) == std::string::npos) {
            std::fprintf(stderr, "option_probe: --help does not list %s\n", name.c_str());
            return 1;
        }
        if (option.value == OptionName::Value::Exit) {
            if (!quillet::info_request(std::vector<std::string>{name})) {
                std::fprintf(stderr, "option_probe: %s is not read as given\n", name.c_str());
                return 1;
            }
            std::printf("%s exit\n", name.c_str());
            continue;
        }
        if (option.value == OptionName::Value::Chord) {
            std::printf("%s chord\n", name.c_str());
            continue;
        }
        if (option.value == OptionName::Value::Flag || option.value == OptionName::Value::Key) {
            const bool flag = option.value == OptionName::Value::Flag;
            const std::vector<std::string> args{flag ? name : name + "=pin"};
            // A flag chooses what Enter delivers, or asks for the recent picks.
            const bool read = quillet::enter_item(args).has_value() || (flag && quillet::recent_requested(args));
            if (!read) {
                std::fprintf(stderr, "option_probe: %s is not read as given\n", args[0].c_str());
                return 1;
            }
            std::printf("%s %s\n", name.c_str(), flag ? "flag" : "key");
            continue;
        }
        const std::vector<std::string> args{name};
        const auto delay = quillet::flag_delay(args, option.name);
        if (!delay) {
            std::fprintf(stderr, "option_probe: %s alone is not read as given\n", name.c_str());
            return 1;
        }
        std::printf("%s seconds %lld\n", name.c_str(), static_cast<long long>(delay->count()));
    }
    return 0;
}

int print_chords(int count, char** values) {
    // The warnings about unknown chords are the parser's business, not the
    // page's.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> warnings(std::fopen("/dev/null", "w"), std::fclose);
    if (!warnings) return 1;
    for (int i = 0; i < count; ++i) {
        const std::vector<std::string> args{std::string(quillet::paste_shortcut_option.name) + "=" +
                                            values[i]};
        const auto chord = quillet::paste_shortcut(args, warnings.get());
        std::printf("%s %s\n", values[i], chord ? std::string(chord->debug_name()).c_str() : "none");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "chord") return print_chords(argc - 2, argv + 2);
    return print_table();
}
