// Keystroke to finished redraw in the real picker window, with a store of
// N entries walked by the real indexing thread.
//
// Each keystroke inserts or deletes one character of the search field (as
// typing does); measured are the handler (ranking, rows, status) and the
// time until the window's frame clock has painted the result.
//
// Usage: redraw_bench N   (needs DISPLAY; prints one table row per step)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtkmm.h>

#include "picker_window.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the main thread, in ms: what the redraw costs, whatever else
// the machine is busy with.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Names shaped like a real store: groups, services, accounts.
void make_store(const fs::path& root, int count) {
    const char* groups[] = {"work", "home", "bank", "mail", "social", "dev", "shop", "travel"};
    for (int i = 0; i < count; ++i) {
        const fs::path dir = root / groups[i % 8] / ("site" + std::to_string(i / 8 % 97));
        fs::create_directories(dir);
        std::ofstream(dir / ("account" + std::to_string(i) + ".gpg")) << "x";
    }
}

struct Step {
    const char* label;
    bool insert;  // else delete the last character
    char c;
};

const Step steps[] = {
    {"type m", true, 'm'}, {"type a", true, 'a'}, {"type i", true, 'i'}, {"type l", true, 'l'},
    {"erase l", false, 0}, {"erase i", false, 0}, {"erase a", false, 0}, {"erase m (all rows)", false, 0},
};
constexpr int rounds = 5;

struct Bench {
    Gtk::Window* window = nullptr;
    Gtk::Entry* search = nullptr;
    Gtk::Label* status = nullptr;
    Gtk::ListView* list = nullptr;
    std::size_t step = 0;
    int round = 0;
    Clock::time_point start;
    double start_cpu = 0;
    bool waiting_paint = false;
    std::vector<std::vector<double>> handler_ms{std::size(steps)};
    std::vector<std::vector<double>> paint_ms{std::size(steps)};
    std::vector<std::vector<double>> handler_cpu{std::size(steps)};
    std::vector<std::vector<double>> paint_cpu{std::size(steps)};
    std::vector<int> rows{std::vector<int>(std::size(steps))};
};

Bench bench;

void after_paint(GdkFrameClock*, gpointer) {
    if (!bench.waiting_paint) return;
    bench.waiting_paint = false;
    const auto now = Clock::now();
    bench.paint_ms[bench.step].push_back(ms(now - bench.start));
    bench.paint_cpu[bench.step].push_back(thread_cpu_ms() - bench.start_cpu);
    // Next keystroke a little later, as a typist's would be.
    Glib::signal_timeout().connect_once(
        [] {
            ++bench.step;
            if (bench.step == std::size(steps)) {
                bench.step = 0;
                if (++bench.round == rounds) {
                    bench.window->get_application()->quit();
                    return;
                }
            }
            const Step& s = steps[bench.step];
            bench.start = Clock::now();
            bench.start_cpu = thread_cpu_ms();
            bench.waiting_paint = true;
            if (s.insert) {
                const std::string text(1, s.c);
                int position = -1;
                bench.search->insert_text(text, 1, position);
            } else {
                const int length = static_cast<int>(bench.search->get_text_length());
                bench.search->delete_text(length - 1, length);
            }
            bench.handler_ms[bench.step].push_back(ms(Clock::now() - bench.start));
            bench.handler_cpu[bench.step].push_back(thread_cpu_ms() - bench.start_cpu);
            bench.rows[bench.step] = static_cast<int>(g_list_model_get_n_items(G_LIST_MODEL(bench.list->get_model()->gobj())));
            bench.window->queue_draw();
        },
        60);
}

void begin_when_complete() {
    Glib::signal_timeout().connect(
        [] {
            if (bench.status->get_text().find("Complete") != 0) return true;
            GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(bench.window->gobj()));
            g_signal_connect(clock, "after-paint", G_CALLBACK(after_paint), nullptr);
            // The first step starts like every other one, from a paint.
            bench.step = std::size(steps) - 1;
            bench.round = -1;
            bench.waiting_paint = true;
            bench.start = Clock::now();
            bench.start_cpu = thread_cpu_ms();
            bench.window->queue_draw();
            return false;
        },
        20);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    char pattern[] = "/tmp/qbench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = pattern;
    make_store(root, count);
    setenv("PASSWORD_STORE_DIR", root.c_str(), 1);

    quillet::PickerProbe probe;
    probe.on_shown = [](Gtk::Window& window, Gtk::Entry& search, Gtk::Label& status, Gtk::ListView& list) {
        bench.window = &window;
        bench.search = &search;
        bench.status = &status;
        bench.list = &list;
        begin_when_complete();
    };
    // The window is closed by the probe; nothing is chosen.
    static_cast<void>(quillet::run_picker_with({}, probe));
    fs::remove_all(root);

    // The warm-up step (index 7 in round -1) is dropped by taking from round 0.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        for (auto* paints : {&bench.paint_ms[i], &bench.paint_cpu[i]}) {
            if (i == std::size(steps) - 1 && !paints->empty()) paints->erase(paints->begin());
        }
        std::printf("| %6d | %-20s | %6d | %8.2f | %8.2f | %8.2f | %8.2f |\n", count, steps[i].label, bench.rows[i],
                    median(bench.handler_ms[i]), median(bench.handler_cpu[i]), median(bench.paint_ms[i]),
                    median(bench.paint_cpu[i]));
    }
    return 0;
}
