// Loads an index, then adds one entry after another, saving after each and
// reporting on standard output each id whose save has returned.
//   vistrel_index_saver INDEX_PATH FIRST_ID COUNT
#include "wallpaper_index.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    // Each written chunk takes a while, so that a kill at a random moment usually
    // finds a save half-written.
    vistrel::index_write_hook = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
    vistrel::WallpaperIndex index = vistrel::load(argv[1], std::cerr);
    const std::uint64_t first = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
    for (std::uint64_t id = first; id < first + count; ++id) {
        index.insert(vistrel::IndexEntry{"Saved-" + std::to_string(id) + ".jpg", id, "Saved entry",
                                         "1920x1080", "http://127.0.0.1/static/wallpapers/1920x1080/" +
                                                          std::to_string(id) + ".jpg",
                                         "2025-06-01T08:30:05+00:00"});
        if (auto saved = index.save(std::cerr); !saved) {
            std::cerr << "Error: " << saved.error().display() << "\n";
            return 1;
        }
        std::cout << id << std::endl;
    }
    return 0;
}
