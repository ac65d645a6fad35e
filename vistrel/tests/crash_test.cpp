// The index survives its writer being killed at any moment: a loop of saves is
// killed with SIGKILL at random points, and after each kill the index must load
// cleanly with every acknowledged entry.
#include "support.hpp"
#include "wallpaper_index.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

namespace vistrel {
namespace {

constexpr std::uint64_t initial_entries = 1000;
constexpr int rounds = 16;

IndexEntry entry(std::uint64_t id) {
    return IndexEntry{"Initial-" + std::to_string(id) + ".jpg", id, "An entry written before the test",
                      "3840x2160", "http://127.0.0.1/static/wallpapers/3840x2160/" + std::to_string(id) + ".jpg",
                      "2025-06-01T08:30:05.123+00:00"};
}

// Starts the saver, lets it acknowledge some saves, kills it after a random pause
// and returns the ids it acknowledged.
std::vector<std::uint64_t> run_and_kill(const std::filesystem::path& index_path, std::uint64_t first_id,
                                        std::mt19937& random) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::string program = VISTREL_INDEX_SAVER;
    std::string path = index_path.string();
    std::string first = std::to_string(first_id);
    std::string count = "100000";
    char* argv[] = {program.data(), path.data(), first.data(), count.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    EXPECT_EQ(spawned, 0);

    std::string acknowledged;
    const auto read_available = [&](int timeout_ms) {
        pollfd fd{pipe_fds[0], POLLIN, 0};
        if (::poll(&fd, 1, timeout_ms) <= 0) return false;
        char buffer[4096];
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got <= 0) return false;
        acknowledged.append(buffer, static_cast<std::size_t>(got));
        return true;
    };
    // Wait for the first acknowledged save, so that the kill lands in the loop.
    while (acknowledged.find('\n') == std::string::npos && read_available(10000)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (read_available(0)) {
    }
    ::close(pipe_fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the saver ended before it was killed";

    std::vector<std::uint64_t> ids;
    std::istringstream lines(acknowledged);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && lines) ids.push_back(std::stoull(line));
    }
    return ids;
}

TEST(IndexCrashSafety, KilledSavesNeverLoseOrCorruptTheIndex) {
    test::TempDir dir;
    const auto index_path = dir.path() / ".wallpaper-index.json";
    {
        WallpaperIndex index;
        index.file_path = index_path;
        for (std::uint64_t id = 0; id < initial_entries; ++id) index.insert(entry(id));
        ASSERT_TRUE(index.save(std::cerr).has_value());
    }
    std::mt19937 random(12345);
    std::vector<std::uint64_t> all_acknowledged;
    int interrupted_saves = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::uint64_t first_id = 1000000 + static_cast<std::uint64_t>(round) * 100000;
        const auto acknowledged = run_and_kill(index_path, first_id, random);
        ASSERT_FALSE(acknowledged.empty());
        all_acknowledged.insert(all_acknowledged.end(), acknowledged.begin(), acknowledged.end());

        std::ostringstream warnings;
        const WallpaperIndex index = load(index_path, warnings);
        ASSERT_EQ(warnings.str(), "") << "round " << round;
        for (std::uint64_t id = 0; id < initial_entries; ++id) ASSERT_TRUE(index.contains(id)) << id;
        for (const std::uint64_t id : all_acknowledged) ASSERT_TRUE(index.contains(id)) << "round " << round << " id " << id;

        // A temporary file left behind shows that this kill hit a save in progress.
        for (const auto& name : test::list_dir(dir.path())) {
            if (name.starts_with(".wallpaper-index.json.tmp-")) {
                ++interrupted_saves;
                std::filesystem::remove(dir.path() / name);
            }
        }
    }
    std::cerr << interrupted_saves << " of " << rounds << " kills interrupted a save in progress\n";
    EXPECT_GT(interrupted_saves, 0);
}

}  // namespace
}  // namespace vistrel
