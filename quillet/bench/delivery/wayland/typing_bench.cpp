// Types a 64-character password into a GTK entry under a real headless
// Sway, alternately with quillet's virtual keyboard (checking the focused
// window over Sway IPC before every character) and with wtype (which checks
// nothing), and prints the times until the client shows the whole text.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    const std::string password = "Xq7#mP2$vL9@wR4!tK8&nB3*hJ6^gF5(dS1)zC0_yA-eU+iO=pQ[lW]oT{rE}uI;";
    if (password.size() != 64) return 1;

    RealSway sway;
    std::uint64_t con_id = 0;
    auto client = sway.open_client("qtc-bench", &con_id);
    ::setenv("WAYLAND_DISPLAY", sway.wayland_display().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", sway.runtime_dir().c_str(), 1);

    std::vector<double> quillet_total, quillet_typing, quillet_arrived, wtype_total;
    std::string expected;
    for (int run = 0; run < runs; ++run) {
        {
            const auto start = Clock::now();
            auto keyboard = quillet::WaylandKeyboard::connect(
                sway.pid(), [](std::string_view name) { return name == "seat0"; },
                quillet::sway_input::focus_getter(sway.ipc_socket(), sway.pid()));
            if (!keyboard) return 1;
            const auto typing = Clock::now();
            std::vector<std::uint8_t> secret(password.begin(), password.end());
            if (quillet::send_with(*keyboard, std::to_string(con_id), secret) !=
                quillet::DeliveryOutcome::Delivered) {
                std::fprintf(stderr, "quillet typing failed\n");
                return 1;
            }
            quillet_typing.push_back(ms_since(typing));
            keyboard.reset();
            quillet_total.push_back(ms_since(start));
            expected += password;
            if (client->wait_for_text(expected, std::chrono::seconds(10)) != expected) return 1;
            quillet_arrived.push_back(ms_since(start));
        }
        {
            const auto start = Clock::now();
            Child wtype({"/usr/bin/wtype", password}, sway.client_env());
            wtype.wait();
            expected += password;
            if (client->wait_for_text(expected, std::chrono::seconds(10)) != expected) {
                std::fprintf(stderr, "wtype typing failed\n");
                return 1;
            }
            wtype_total.push_back(ms_since(start));
        }
    }

    const Stats q = stats(quillet_arrived);
    const Stats qt = stats(quillet_total);
    const Stats qs = stats(quillet_typing);
    const Stats w = stats(wtype_total);
    std::printf("Typing 64 characters into a GTK entry under headless Sway 1.7, %d runs each\n\n", runs);
    std::printf("| Method | median ms | min ms | max ms |\n|---|---:|---:|---:|\n");
    std::printf(
        "| quillet: connect + type with 65 focus checks, until the client shows it | %.1f | %.1f | %.1f |\n",
        q.median, q.min, q.max);
    std::printf("| quillet: connect + type (returns after the last round trip) | %.1f | %.1f | %.1f |\n",
                qt.median, qt.min, qt.max);
    std::printf("| quillet: send_with only | %.1f | %.1f | %.1f |\n", qs.median, qs.min, qs.max);
    std::printf("| wtype (process start to the client showing it) | %.1f | %.1f | %.1f |\n", w.median, w.min,
                w.max);
    std::printf("\nRatio quillet / wtype (medians, until the client shows the text): %.2f\n",
                q.median / w.median);
    return 0;
}
