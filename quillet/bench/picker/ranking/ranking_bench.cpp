// Benchmark driver for the store walk and the ranking.
//
//   core_bench gen-names FILE COUNT      realistic entry names, one a line
//   core_bench gen-store DIR NAMES       a store with one empty .gpg file per name
//   core_bench index DIR                 one walk, drained every 16 ms on the main thread like the picker
//   core_bench rank NAMES REPS QUERY...  per query: matches; median ms of Ranker (wall, CPU), of the
//                                        free ranked_indices and of the character-wise reference
//                                        (wall); whether all three give the same list
//   core_bench rank-once NAMES QUERY     load, rank once, print the names (fzf --filter's job)
//   core_bench first-draw DIR REPS CLASS TITLE...
//                                        per window (a CLASS and TITLE pair, "" "" for none): the
//                                        picker's model fed by a real walk, median ms to the first
//                                        drawn rows and to the last redraw (wall), the main thread's
//                                        CPU in all, the matches and the first row
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include "matching.hpp"
#include "picker_model.hpp"
#include "reference_ranking.hpp"
#include "store_index.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array categories{"email", "web", "bank", "social", "work", "dev", "shop", "games",
                                "media", "finance", "travel", "cloud", "infra", "home", "school", "Personal"};
constexpr std::array syllables{"ka", "zo", "mi", "ta", "ron", "vel", "ix", "sa", "pel", "qu", "dor", "an",
                               "git", "hub", "mail", "box", "net", "fly", "pay", "lab", "co", "Bit", "ne", "wa"};
constexpr std::array tlds{".com", ".org", ".net", ".io", ".de", ".co.uk", ".fr", ""};
constexpr std::array first_names{"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi", "ivan",
                                 "judy", "mallory", "oscar", "peggy", "trent", "victor", "walter", "zoé",
                                 "Admin", "root", "j.smith", "maria-luisa", "ops"};

// Names like "web/gitlabnet.io/alice17" or "work/kazo.de/ops/carol9": a pool
// of sites, each under one category, a few with a team level below.
int gen_names(const char* file, std::size_t count) {
    std::mt19937_64 random(20261216);
    auto pick = [&](std::size_t n) { return std::size_t{random() % n}; };
    std::vector<std::string> sites;
    const std::size_t site_count = std::max<std::size_t>(1, count / 25);
    for (std::size_t s = 0; s < site_count; ++s) {
        std::string site = categories[pick(categories.size())];
        site += '/';
        const std::size_t parts = 1 + pick(3);
        for (std::size_t k = 0; k < parts; ++k) site += syllables[pick(syllables.size())];
        site += tlds[pick(tlds.size())];
        sites.push_back(std::move(site));
    }
    std::ofstream out(file);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = sites[pick(sites.size())];
        if (pick(5) == 0) {
            name += '/';
            name += syllables[pick(4)];
            name += syllables[pick(4)];
        }
        name += '/';
        name += first_names[pick(first_names.size())];
        // Unique leaf names so the store has exactly `count` files.
        name += std::to_string(i);
        out << name << '\n';
    }
    return out ? 0 : 1;
}

std::vector<std::string> read_lines(const char* file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int gen_store(const std::string& dir, const char* names_file) {
    mkdir(dir.c_str(), 0755);
    for (const std::string& name : read_lines(names_file)) {
        const std::string path = dir + "/" + name + ".gpg";
        for (std::size_t slash = path.find('/', dir.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            mkdir(path.substr(0, slash).c_str(), 0755);
        }
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        close(fd);
    }
    return 0;
}

int index(const char* dir) {
    auto [sender, receiver] = quillet::make_index_channel();
    if (quillet::spawn_indexing_thread(dir, std::move(sender)) == quillet::ThreadStart::Failed) {
        std::fputs("ranking_bench: cannot start the indexing thread\n", stderr);
        return 1;
    }
    std::vector<quillet::StoreEntry> entries;
    bool failed = true;
    std::optional<quillet::IndexMessage> message;
    for (;;) {
        const auto status = receiver.try_receive(message);
        if (status == quillet::ReceiveStatus::Disconnected) break;
        if (status == quillet::ReceiveStatus::Empty) {
            // The picker's poll timer looks every 16 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
            continue;
        }
        if (auto* batch = std::get_if<quillet::IndexMessage::Batch>(&message->content)) {
            std::move(batch->entries.begin(), batch->entries.end(), std::back_inserter(entries));
        } else {
            failed = std::get<quillet::IndexMessage::Finished>(message->content).failed;
        }
    }
    std::printf("%zu entries%s\n", entries.size(), failed ? " (failed)" : "");
    return failed ? 1 : 0;
}

// CPU time of this thread: on a loaded machine, wall time mostly measures
// the other processes.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int rank(const char* names_file, int reps, int query_count, char** queries) {
    std::vector<quillet::StoreEntry> entries;
    for (std::string& name : read_lines(names_file)) entries.push_back({name, name + ".gpg"});
    quillet::Ranker ranker;
    ranker.append(entries);
    ranker.ranked_indices("");  // the name order is built once, when entries arrive
    for (int q = 0; q < query_count; ++q) {
        const std::string_view query = queries[q];
        std::vector<double> fast_ms;
        std::vector<double> fast_cpu_ms;
        std::vector<double> plain_ms;
        std::vector<double> reference_ms;
        std::vector<std::size_t> fast;
        std::vector<std::size_t> plain;
        std::vector<std::size_t> reference;
        for (int r = 0; r < reps; ++r) {
            const double c0 = thread_cpu_ms();
            auto t0 = Clock::now();
            fast = ranker.ranked_indices(query);
            auto t1 = Clock::now();
            fast_cpu_ms.push_back(thread_cpu_ms() - c0);
            plain = quillet::ranked_indices(entries, query);
            auto t2 = Clock::now();
            reference = quillet::testing::reference_ranked_indices(entries, query);
            auto t3 = Clock::now();
            reference_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
            fast_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            plain_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
        std::printf("%s\t%zu\t%.3f\t%.3f\t%.3f\t%.3f\t%s\n", queries[q], fast.size(), median(fast_ms),
                    median(fast_cpu_ms), median(plain_ms), median(reference_ms),
                    fast == reference && plain == reference ? "yes" : "NO");
    }
    return 0;
}

// What fzf --filter does for one query: read the names, rank, print. Only
// the names are loaded; the picker would have the paths too.
int rank_once(const char* names_file, const char* query) {
    std::string all;
    if (std::FILE* in = std::fopen(names_file, "rb")) {
        char chunk[65536];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) all.append(chunk, got);
        std::fclose(in);
    }
    std::vector<quillet::StoreEntry> entries;
    entries.reserve(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) + 1);
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        entries.push_back({all.substr(start, end - start), {}});
        start = end + 1;
    }
    quillet::Ranker ranker;
    ranker.append(entries);
    std::string out;
    for (std::size_t i : ranker.ranked_indices(query)) {
        out += entries[i].name;
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

// The rows a picker window shows at first: their markup is made on every
// redraw.
constexpr std::size_t rows_in_view = 30;

struct DrawTimes {
    double first_ms = 0;     // start of the walk to the first rows drawn
    double complete_ms = 0;  // start of the walk to the redraw after its end
    double cpu_ms = 0;       // the main thread's CPU over the whole run
    std::size_t matches = 0;
    std::string first_row;
};

// One picker start without a display: the indexing thread walks `dir`, and
// the main thread drains what it sent and redraws, as the window does, for
// an empty query. It looks every millisecond instead of waiting for the
// channel's wake-up, so the times hold the model's work and not the main
// loop's latency.
std::optional<DrawTimes> draw_once(const char* dir, const quillet::WindowWords& window) {
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    quillet::Picker picker;
    picker.window = quillet::WindowMatcher(window);
    auto [sender, receiver] = quillet::make_index_channel();
    if (quillet::spawn_indexing_thread(dir, std::move(sender)) == quillet::ThreadStart::Failed) return std::nullopt;
    DrawTimes times;
    bool drawn = false;
    std::size_t markup_bytes = 0;
    std::optional<quillet::IndexMessage> message;
    for (;;) {
        bool received = false;
        quillet::ReceiveStatus status;
        while ((status = receiver.try_receive(message)) == quillet::ReceiveStatus::Received) {
            picker.apply(std::move(*message));
            received = true;
        }
        if (received) {
            picker.rerank("");
            for (std::size_t row = 0; row < std::min(rows_in_view, picker.ranked.size()); ++row) {
                markup_bytes += picker.row_markup("", row).size();
            }
            const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!drawn && !picker.ranked.empty()) {
                times.first_ms = elapsed;
                drawn = true;
            }
            times.complete_ms = elapsed;
        }
        if (status == quillet::ReceiveStatus::Disconnected) break;
        if (!received) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!picker.complete || markup_bytes == 0) return std::nullopt;
    times.cpu_ms = thread_cpu_ms() - cpu_start;
    times.matches = picker.window_matches;
    times.first_row = picker.entries[picker.ranked.front()].name;
    return times;
}

int first_draw(const char* dir, int reps, int pair_count, char** pairs) {
    for (int p = 0; p + 1 < pair_count; p += 2) {
        const quillet::WindowWords window{pairs[p], pairs[p + 1]};
        std::vector<double> first;
        std::vector<double> complete;
        std::vector<double> cpu;
        DrawTimes last;
        for (int r = 0; r < reps; ++r) {
            const auto times = draw_once(dir, window);
            if (!times) {
                std::fputs("ranking_bench: the walk failed\n", stderr);
                return 1;
            }
            first.push_back(times->first_ms);
            complete.push_back(times->complete_ms);
            cpu.push_back(times->cpu_ms);
            last = *times;
        }
        std::printf("%s\t%s\t%.1f\t%.1f\t%.1f\t%zu\t%s\n", pairs[p], pairs[p + 1], median(first), median(complete),
                    median(cpu), last.matches, last.first_row.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "gen-names" && argc == 4) return gen_names(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (command == "gen-store" && argc == 4) return gen_store(argv[2], argv[3]);
    if (command == "index" && argc == 3) return index(argv[2]);
    if (command == "rank" && argc >= 5) return rank(argv[2], std::atoi(argv[3]), argc - 4, argv + 4);
    if (command == "first-draw" && argc >= 6) return first_draw(argv[2], std::atoi(argv[3]), argc - 4, argv + 4);
    if (command == "rank-once" && argc == 4) return rank_once(argv[2], argv[3]);
    std::fprintf(stderr, "usage: see the top of core_bench.cpp\n");
    return 2;
}
