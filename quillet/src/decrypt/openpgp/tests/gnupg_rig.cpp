/*
 * Runs GnuPG programs in a throwaway home directory and cleans up the processes they leave. The
 * constructor creates the directory, and run() forks a child with GNUPGHOME pointing there and
 * moves its three streams through one poll loop. gpg() adds the batch options to run(), and key
 * creation and listing are built on gpg(). The destructor stops the agent, reaps children and then
 * removes the directory. Some effects reach the whole process: it becomes a subreaper, ignores
 * SIGPIPE, and the destructor waits for any child, so no unrelated child should be running at that
 * point.
 */
#include "gnupg_rig.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace openpgp::test {

namespace {

// gpg starts gpg-agent as a daemon; as subreaper this process inherits it
// and can wait for it instead of leaving it to PID 1, which reaps nothing.
void become_subreaper() {
    // The attribute belongs to the process and stays set, so a function-local static makes one
    // call serve every rig.
    static const bool done = [] {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        return true;
    }();
    (void)done;
}

// Finds the direct children by scanning /proc and comparing each process's PPid with this one's.
// Agents adopted through the subreaper setting show up here too.
std::vector<pid_t> own_children() {
    std::vector<pid_t> pids;
    const pid_t self = getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Process directories have purely numeric names; the other entries in /proc are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may exit between the listing and this open. The stream then yields no lines
        // and the entry is passed over.
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0) {
                if (std::atoi(line.c_str() + 5) == self) pids.push_back(std::atoi(name.c_str()));
                break;
            }
        }
    }
    return pids;
}

}  // namespace

GnupgRig::GnupgRig() {
    become_subreaper();
    // mkdtemp overwrites the six X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ogpXXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    home_ = tmpl;
    chmod(home_.c_str(), 0700);
}

// The order matters: the agent keeps its files in this home, so it is told to stop and is reaped
// before the directory goes.
GnupgRig::~GnupgRig() {
    run({"gpgconf", "--kill", "all"});
    // Wait for the agent the kill asked to exit; give up after 5 s and kill
    // what is left of this process's own children.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        int status = 0;
        // A positive result means one child was reaped, so look again at once. Zero means children
        // are still running, and ECHILD means none is left.
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) continue;
        if (pid < 0 && errno == ECHILD) break;
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be ignored, so the blocking waits that follow can collect these
            // children.
            for (pid_t child : own_children()) kill(child, SIGKILL);
            while (waitpid(-1, &status, 0) > 0) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(home_, ec);
}

RunResult GnupgRig::run(const std::vector<std::string>& argv, const std::string& input) const {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from holding the original pipe ends after exec. If it kept the
    // write end of its own stdin, it would never see end of input. The copies dup2 makes on 0, 1
    // and 2 do not carry the flag and survive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        setenv("GNUPGHOME", home_.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. 127 is the shell's status for a command not found, and
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    // The parent must drop the child's ends. While it held a write end of out or err, read would
    // not report end of file and the loop below could not finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    RunResult result;
    std::size_t written = 0;
    int in_fd = in[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out[0], err_fd = err[0];
    // A child may exit without reading its input. Ignored, the signal turns into a failed write,
    // which closes the pipe below instead of ending the test process.
    signal(SIGPIPE, SIG_IGN);
    while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
        // poll skips negative descriptors and reports no events for them, so setting a finished
        // stream to -1 takes it out of the set.
        pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (in_fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A short write continues from `written` on the next round. Closing after the last
            // octet, or after an error, is what gives the child its end of input.
            if (n <= 0 || written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        char buf[65536];
        // Both outputs are drained in the same loop, so a child that fills stderr does not stall
        // while the parent waits on stdout.
        for (int i = 1; i < 3; ++i) {
            int& fd = i == 1 ? out_fd : err_fd;
            // At end of file poll may report POLLHUP without POLLIN. read then returns 0 and the
            // descriptor is closed.
            if (fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                (i == 1 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fd);
                fd = -1;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RunResult GnupgRig::gpg(std::vector<std::string> args, const std::string& input) const {
    // The fixed options go in front, so they precede the command and its operands in `args`.
    args.insert(args.begin(), {"gpg", "--batch", "--no-tty", "--quiet"});
    return run(args, input);
}

// Runs two gpg commands: one makes the primary, the other adds the subkey by fingerprint. `extra`
// precedes both, so a faked time or digest choice applies to the subkey's binding as well. The
// empty passphrase lets later commands use the key without a prompt.
std::string GnupgRig::make_key(const std::string& uid, const std::string& primary_algo,
                               const std::string& subkey_algo, const std::vector<std::string>& extra) const {
    std::vector<std::string> gen = extra;
    gen.insert(gen.end(), {"--passphrase", "", "--quick-gen-key", uid, primary_algo, "default", "never"});
    auto r = gpg(gen);
    if (r.status != 0) throw std::runtime_error("key generation failed: " + r.err);
    // The key is looked up by its user ID, so each uid should be used once per home. The primary
    // is listed first, and at() throws if nothing was found.
    const std::string fpr = fingerprints(uid).at(0);
    if (!subkey_algo.empty()) {
        std::vector<std::string> add = extra;
        add.insert(add.end(), {"--passphrase", "", "--quick-add-key", fpr, subkey_algo, "encr", "never"});
        r = gpg(add);
        if (r.status != 0) throw std::runtime_error("subkey generation failed: " + r.err);
    }
    return fpr;
}

std::vector<std::string> GnupgRig::fingerprints(const std::string& key) const {
    // Giving --fingerprint twice makes gpg list the subkeys' fingerprints as well as the
    // primary's.
    auto r = gpg({"--with-colons", "--fingerprint", "--fingerprint", "--list-keys", key});
    std::vector<std::string> fprs;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("fpr:", 0) != 0) continue;
        // Field 10 holds the fingerprint.
        std::size_t pos = 0;
        // Stops at the ninth colon, after which field 10 starts. In "fpr:::::::::ABCD:" the colons
        // stand at 3 to 11, so pos ends at 11 and the value runs from 12 to the next colon.
        for (int field = 0; field < 9 && pos != std::string::npos; ++field) pos = line.find(':', pos + 1);
        if (pos == std::string::npos) continue;
        const std::size_t end = line.find(':', pos + 1);
        fprs.push_back(line.substr(pos + 1, end - pos - 1));
    }
    return fprs;
}

}  // namespace openpgp::test
