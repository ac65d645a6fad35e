#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vistrel::test {

TempDir::TempDir() {
    std::string pattern = "/tmp/vistrel-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only trees behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> list_dir(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    int err_read = err_pipe[0];
    int err_write = err_pipe[1];
    if (options.stderr_on_terminal) {
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        err_read = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err_read < 0 || ::grantpt(err_read) != 0 || ::unlockpt(err_read) != 0) throw std::runtime_error("pty");
        err_write = ::open(::ptsname(err_read), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err_write < 0) throw std::runtime_error("pty slave");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_write, 2);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!options.env.contains(name)) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_write);
    if (spawned != 0) throw std::runtime_error("spawn " + argv[0]);
    if (options.stdin_text) (void)!::write(in_pipe[1], options.stdin_text->data(), options.stdin_text->size());
    ::close(in_pipe[1]);

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool out_open = true;
    bool err_open = true;
    bool exited = false;
    int wait_status = 0;
    while (out_open || err_open) {
        // A pseudo-terminal never reports end of file while the child lives on.
        if (!exited && options.stderr_on_terminal && ::waitpid(pid, &wait_status, WNOHANG) == pid) exited = true;
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_read : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, 50);
        if (ready < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[65536];
        if (out_open && fds[0].revents != 0) {
            const ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
            if (got > 0) result.out.append(buffer, static_cast<std::size_t>(got));
            else out_open = false;
        }
        if (err_open && fds[1].revents != 0) {
            const ssize_t got = ::read(err_read, buffer, sizeof buffer);
            if (got > 0) result.err.append(buffer, static_cast<std::size_t>(got));
            else err_open = false;  // a pipe's end, or EIO once the terminal's last user is gone
        } else if (err_open && exited && ready == 0) {
            err_open = false;
        }
    }
    ::close(out_pipe[0]);
    ::close(err_read);
    if (!exited) ::waitpid(pid, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}

}  // namespace vistrel::test
