// Loads an index, then adds one entry after another, saving after each and
// reporting on standard output each id whose save has returned, and a line "w"
// whenever a save has written a chunk and is still going.
//   vistrel_index_saver INDEX_PATH FIRST_ID COUNT
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "wallpaper_index.hpp"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    // Each written chunk takes a while, so that a kill soon after a "w" finds the
    // save half-done.
    vistrel::index_write_hook = [] {
        std::cout << "w" << std::endl;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    vistrel::WallpaperIndex index = vistrel::load(argv[1], std::cerr);
    const std::uint64_t first = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
    for (std::uint64_t id = first; id < first + count; ++id) {
        index.insert(
            vistrel::IndexEntry{"Saved-" + std::to_string(id) + ".jpg", id, "Saved entry", "1920x1080",
                                "http://127.0.0.1/static/wallpapers/1920x1080/" + std::to_string(id) + ".jpg",
                                "2025-06-01T08:30:05+00:00"});
        if (auto saved = index.save(std::cerr); !saved) {
            std::cerr << "Error: " << saved.error().display() << "\n";
            return 1;
        }
        std::cout << id << std::endl;
    }
    return 0;
}
