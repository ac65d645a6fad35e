#pragma once

// Helpers shared by the vistrel tests: private temporary directories, whole-file
// reads and writes, and running a program with captured output.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vistrel::test {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

[[nodiscard]] std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
[[nodiscard]] std::vector<std::string> list_dir(const std::filesystem::path& dir);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to the test's own environment
    bool stderr_on_terminal = false;         // standard error on a new pseudo-terminal
    std::optional<std::string> stdin_text;
};

// Runs program with args (argv[0] included) and waits for it, at most 60 s.
[[nodiscard]] RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace vistrel::test
