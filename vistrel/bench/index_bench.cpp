// WallpaperIndex::save of an index with many entries, into a fresh file in /tmp
// (the whole save: JSON text, write, fsync, rename).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "wallpaper_index.hpp"

namespace {

vistrel::WallpaperIndex index_of(std::int64_t count, const std::filesystem::path& file) {
    vistrel::WallpaperIndex index;
    index.file_path = file;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto id = static_cast<std::uint64_t>(1000000 + i);
        const std::string n = std::to_string(id);
        index.insert(vistrel::IndexEntry{
            "Endless-road-at-dusk-" + n + ".jpg", id, "Endless road at dusk " + n, "3840x2160",
            "https://wallpapers.example.org/static/wallpapers/3840x2160/" + n + ".jpg",
            "2025-06-01T08:30:05.123456789+00:00"});
    }
    return index;
}

void save_index(benchmark::State& state) {
    char pattern[] = "/tmp/vistrel-index-bench-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path file = std::filesystem::path(dir) / ".wallpaper-index.json";
    const vistrel::WallpaperIndex index = index_of(state.range(0), file);
    for (auto _ : state) {
        if (!index.save(std::cerr)) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.counters["entries"] = static_cast<double>(state.range(0));
    std::error_code ec;
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file, ec));
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(save_index)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
