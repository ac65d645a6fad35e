// Types 64-character passwords (printable ASCII, and one with characters
// beyond ASCII) into a GTK entry under a real headless Sway, alternately
// with quillet's virtual keyboard (its keymap made for the password, and the
// focused window checked over Sway IPC before every character) and with
// wtype (which checks nothing), and prints the times until the client shows
// the whole text.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "real_sway.hpp"
#include "sway_input.hpp"
#include "wayland_keyboard.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quillet::testing::Child;
using quillet::testing::RealSway;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double median, min, max;
};

Stats stats(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples.front(), samples.back()};
}

struct Rows {
    Stats arrived, total, typing;
    std::optional<Stats> wtype;  // the runs whose text arrived exactly
    int wtype_missed = 0;        // runs whose text did not
};

// Alternately quillet and wtype type `password` `runs` times each into the
// client, appending to `expected` (what the entry shows by then).
std::optional<Rows> measure(RealSway& sway, quillet::testing::TestClient& client, std::uint64_t con_id,
                            const std::string& password, int runs, std::string& expected) {
    std::vector<double> quillet_total, quillet_typing, quillet_arrived, wtype_total;
    int wtype_missed = 0;
    for (int run = 0; run < runs; ++run) {
        {
            const auto start = Clock::now();
            // As a delivery does: the keymap is made for this secret (the US
            // keys plus one per character beyond ASCII), then uploaded.
            std::vector<std::uint8_t> secret(password.begin(), password.end());
            auto map = quillet::map_for_typing(std::array{std::span<const std::uint8_t>(secret)});
            if (!map) return std::nullopt;
            auto keyboard = quillet::WaylandKeyboard::connect(
                sway.pid(), [](std::string_view name) { return name == "seat0"; },
                quillet::sway_input::focus_getter(sway.ipc_socket(), sway.pid()), map->keymap.bytes());
            if (!keyboard) return std::nullopt;
            const auto typing = Clock::now();
            if (quillet::send_keys(*keyboard, std::to_string(con_id), map->keys) !=
                quillet::DeliveryOutcome::Delivered) {
                std::fprintf(stderr, "quillet typing failed\n");
                return std::nullopt;
            }
            quillet_typing.push_back(ms_since(typing));
            keyboard.reset();
            quillet::wipe_keys(map->keys);
            quillet_total.push_back(ms_since(start));
            expected += password;
            if (client.wait_for_text(expected, std::chrono::seconds(10)) != expected) return std::nullopt;
            quillet_arrived.push_back(ms_since(start));
        }
        {
            const auto start = Clock::now();
            Child wtype({"/usr/bin/wtype", password}, sway.client_env());
            wtype.wait();
            expected += password;
            const std::string shown = client.wait_for_text(expected, std::chrono::seconds(5));
            if (shown == expected) {
                wtype_total.push_back(ms_since(start));
            } else {
                // wtype got something else through; go on from what the
                // entry shows.
                ++wtype_missed;
                expected = shown;
            }
        }
    }
    return Rows{stats(quillet_arrived), stats(quillet_total), stats(quillet_typing),
                wtype_total.empty() ? std::nullopt : std::optional<Stats>(stats(wtype_total)), wtype_missed};
}

std::size_t code_points(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    struct Password {
        const char* what;
        std::string text;
    };
    const std::vector<Password> passwords{
        {"ASCII", "Xq7#mP2$vL9@wR4!tK8&nB3*hJ6^gF5(dS1)zC0_yA-eU+iO=pQ[lW]oT{rE}uI;"},
        // 32 characters beyond ASCII (Latin-1 letters, the euro sign, CJK,
        // an emoji), each after an ASCII one.
        {"beyond ASCII",
         "a\u00e4b\u00f6c\u00fcd\u00dfe\u00c4f\u00d6g\u00dch\u00e9i\u00e8j\u00eak\u00f1l\u00f8m\u00e5n"
         "\u00e6o\u00e7p\u00e0q\u20acr\u4e2ds\u6587t\u5b57u\u00fav\u00edw\u00f3x\u00ff"
         "y\u00c9z\u00d1A\u00d8B\u00c5C\U0001F600D\u00eeE\u00f4F\u00fb"},
        // The same with a second Latin-1 letter for the emoji.
        {"beyond ASCII, no emoji",
         "a\u00e4b\u00f6c\u00fcd\u00dfe\u00c4f\u00d6g\u00dch\u00e9i\u00e8j\u00eak\u00f1l\u00f8m\u00e5n"
         "\u00e6o\u00e7p\u00e0q\u20acr\u4e2ds\u6587t\u5b57u\u00fav\u00edw\u00f3x\u00ff"
         "y\u00c9z\u00d1A\u00d8B\u00c5C\u00ccD\u00eeE\u00f4F\u00fb"},
    };
    for (const Password& password : passwords)
        if (code_points(password.text) != 64) return 1;

    RealSway sway;
    std::uint64_t con_id = 0;
    auto client = sway.open_client("qtc-bench", &con_id);
    ::setenv("WAYLAND_DISPLAY", sway.wayland_display().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", sway.runtime_dir().c_str(), 1);

    std::printf("Typing 64 characters into a GTK entry under headless Sway 1.7, %d runs each\n\n", runs);
    std::printf("| Password | Method | median ms | min ms | max ms |\n|---|---|---:|---:|---:|\n");
    std::string expected;
    for (const Password& password : passwords) {
        const auto rows = measure(sway, *client, con_id, password.text, runs, expected);
        if (!rows) return 1;
        const auto row = [&](const char* method, const Stats& s) {
            std::printf("| %s | %s | %.1f | %.1f | %.1f |\n", password.what, method, s.median, s.min, s.max);
        };
        row("quillet: keymap + connect + type with 65 focus checks, until the client shows it", rows->arrived);
        row("quillet: keymap + connect + type (returns after the last round trip)", rows->total);
        row("quillet: send_keys only", rows->typing);
        if (rows->wtype) {
            row("wtype (process start to the client showing it)", *rows->wtype);
            std::printf("| %s | ratio quillet / wtype (medians, until the client shows the text) | %.2f | | |\n",
                        password.what, rows->arrived.median / rows->wtype->median);
        }
        if (rows->wtype_missed > 0)
            std::printf("| %s | wtype: the text did not arrive exactly in %d of %d runs | | | |\n", password.what,
                        rows->wtype_missed, runs);
    }
    return 0;
}
