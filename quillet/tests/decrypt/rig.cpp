/*
 * Starts real programs as child processes and wraps them in objects that set up a test's GnuPG
 * home, password store, environment and PATH and undo them again. The GnuPG and `pass` operations
 * go through run(), mostly by way of run_ok(), which passes the standard streams through in-memory
 * files and reads them after the child has ended. The objects share this process's environment,
 * which children inherit, so they must be destroyed in reverse order of creation. A GnupgHome has
 * to exist before a PassStore, since `pass` reaches the keys through GNUPGHOME. The agent is
 * adopted as a child, so that stopping it can wait for its real end.
 */
#include "rig.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace rig {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form reports a failure instead of throwing; an exception leaving a destructor
    // would end the test program.
    fs::remove_all(path_, ec);
}

namespace {

// Close-on-exec keeps the original descriptors out of the child. The copies that dup2 makes as 0,
// 1 and 2 do not carry the flag and stay open.
int memfd(const char* name) {
    return ::memfd_create(name, MFD_CLOEXEC);
}

// Rewinds first, because the child wrote through the same file offset and left it at the end.
std::string slurp(int fd) {
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// write() may take fewer bytes than offered, so it goes on from where the last call stopped.
void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(put);
    }
}

pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<char*> args;
    // The spawn interface wants char* but does not modify the strings. The pointers stay valid
    // because argv outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Searches this process's PATH and passes on the current environment, which is how StandIns
    // and ScopedEnv take effect in children.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Exit statuses run from 0 to 255, so -1 cannot be confused with one; it stands for death by a
// signal or a failed wait.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input) {
    // Files instead of pipes: a child can write any amount without anyone reading meanwhile, and a
    // daemon that keeps the output open cannot hold up the return, since only the direct child is
    // waited for.
    int in = memfd("in"), out = memfd("out"), err = memfd("err");
    write_all(in, input);
    ::lseek(in, 0, SEEK_SET);
    RunResult result;
    pid_t pid = spawn(argv, in, out, err);
    if (pid > 0) result.status = wait_for(pid);
    result.out = slurp(out);
    result.err = slurp(err);
    ::close(in);
    ::close(out);
    ::close(err);
    return result;
}

std::string run_ok(const std::vector<std::string>& argv, const std::string& input) {
    RunResult result = run(argv, input);
    std::string line;
    for (const auto& a : argv) line += a + " ";
    // EXPECT records the failure and carries on, so callers still get the output and must cope
    // with an empty or unexpected one.
    EXPECT_EQ(result.status, 0) << line << "\n" << result.err;
    return result.out;
}

void write_file(const fs::path& path, const std::string& content, fs::perms mode) {
    {
        // The inner scope closes the stream, so the content is written out before the mode is set,
        // and the mode may even forbid writing.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << content;
    }
    fs::permissions(path, mode);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    // Copied before the change below, which may invalidate the pointer from getenv. An unset
    // variable leaves old_ empty, so the destructor can tell it from one set to "".
    if (const char* old = std::getenv(name.c_str())) old_ = old;
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

StandIns::StandIns() : dir_("qd-bin") {
    const char* path = std::getenv("PATH");
    // path_ is declared after dir_ and so destroyed first: PATH is restored before the directory
    // goes.
    path_.emplace("PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
}

// Adding the same name again replaces the script.
void StandIns::add(const std::string& name, const std::string& body) {
    write_file(dir_.path() / name, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
}

GnupgHome::GnupgHome(const std::string& agent_conf) : dir_("qd") {
    // A subdirectory, so that root() has room beside the home for stores and set-aside keys. The
    // name is short because the agent's socket path may lie under it.
    home_ = dir_.path() / "g";
    fs::create_directory(home_);
    // gpg warns about a home that others can access.
    fs::permissions(home_, fs::perms::owner_all);
    // The variable and both configuration files must be in place before the agent starts, since it
    // finds its home and reads its settings then.
    env_.emplace("GNUPGHOME", home_.string());
    write_file(home_ / "gpg-agent.conf", agent_conf);
    // No trust checks or prompts on encryption to the keys made here.
    write_file(home_ / "gpg.conf", "trust-model always\n");
    start_agent();
}

GnupgHome::~GnupgHome() {
    // Runs while env_ still points GNUPGHOME at this home, so gpgconf reaches this agent and not
    // another.
    stop_agent();
    if (!keyboxd_) return;
    run({"gpgconf", "--kill", "keyboxd"});
    // The daemon was this process's child (a subreaper's); reap it.
    for (int i = 0; i < 400; ++i) {
        // The result is 0 while a child still runs and ECHILD once none is left. The loop gives up
        // after 400 waits of 5 ms, about 2 seconds.
        if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool GnupgHome::keyboxd_available() {
    // The leading newline ties the match to the start of a line, where the component's name
    // stands.
    return run_ok({"gpgconf", "--list-components"}).find("\nkeyboxd:") != std::string::npos;
}

void GnupgHome::use_keyboxd() {
    write_file(home_ / "common.conf", "use-keyboxd\n");
    keyboxd_ = true;
}

void GnupgHome::start_agent() {
    if (agent_ > 0) return;
    // The agent daemonizes; as a subreaper this process inherits it (PID 1
    // here does not reap) and can wait for it when it is stopped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    run_ok({"gpgconf", "--launch", "gpg-agent"});
    // Without autostart, the answer can only come from an agent that is already running.
    const std::string reply = run_ok({"gpg-connect-agent", "--no-autostart", "GETINFO pid", "/bye"});
    if (!reply.starts_with("D ")) throw std::runtime_error("no agent pid: " + reply);
    // For a reply of "D 1234\nOK\n", substr(2) starts at the digits and stol stops at the newline,
    // giving 1234.
    agent_ = static_cast<pid_t>(std::stol(reply.substr(2)));
    // The daemon's first process exits at once; reap it.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

void GnupgHome::stop_agent() {
    if (agent_ <= 0) return;
    run({"gpgconf", "--kill", "gpg-agent"});
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        // Polls for up to 1000 waits of 5 ms, about 5 seconds, before killing. Either way the
        // process is gone on return, and agent_ is -1 so that start_agent() can run again.
        if (::waitpid(agent_, &status, WNOHANG) == agent_) {
            agent_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(agent_, SIGKILL);
    wait_for(agent_);
    agent_ = -1;
}

namespace {

// Loopback mode takes the passphrase from the command line, so no pinentry is started; an empty
// one leaves the key unprotected.
std::vector<std::string> gpg_pass(const std::string& passphrase) {
    return {"gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", passphrase};
}

}  // namespace

std::string GnupgHome::make_key(const std::string& uid, const std::string& primary_algo,
                                const std::string& sub_algo, const std::string& passphrase) {
    auto args = gpg_pass(passphrase);
    // With an algorithm named, gpg makes the primary key alone, which is why the encryption subkey
    // is added separately.
    args.insert(args.end(), {"--quick-gen-key", uid, primary_algo, "default", "never"});
    run_ok(args);
    // The "=" asks for an exact user ID match. The primary is listed first, so the first fpr line
    // is its fingerprint.
    std::string listing = run_ok({"gpg", "--with-colons", "--list-keys", "=" + uid});
    std::string fpr;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("fpr:")) {
            // Takes the last field: "fpr:::::::::ABCD:" loses its final colon here, and the text
            // after the last remaining colon is "ABCD".
            fpr = line.substr(0, line.size() - 1);
            fpr = fpr.substr(fpr.rfind(':', fpr.size() - 1) + 1);
            break;
        }
    }
    if (fpr.empty()) throw std::runtime_error("no fingerprint for " + uid);
    if (!sub_algo.empty()) add_encryption_subkey(fpr, sub_algo, passphrase);
    return fpr;
}

void GnupgHome::add_encryption_subkey(const std::string& fingerprint, const std::string& algo,
                                      const std::string& passphrase) {
    auto args = gpg_pass(passphrase);
    args.insert(args.end(), {"--quick-add-key", fingerprint, algo, "encr", "never"});
    run_ok(args);
}

std::vector<KeyInfo> GnupgHome::keys(const std::string& fingerprint) {
    std::string listing = run_ok({"gpg", "--with-colons", "--with-keygrip", "--list-keys", fingerprint});
    std::vector<KeyInfo> keys;
    std::istringstream lines(listing);
    bool sub = false;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
        if (fields.empty()) continue;
        // Each pub or sub line opens an entry, which the fpr and grp lines after it fill in from
        // their tenth field. The primary therefore comes first and the last added subkey is at the
        // back.
        if (fields[0] == "pub" || fields[0] == "sub") {
            sub = fields[0] == "sub";
            keys.push_back({"", "", sub});
        } else if (fields[0] == "fpr" && fields.size() > 9 && !keys.empty() &&
                   keys.back().fingerprint.empty()) {
            keys.back().fingerprint = fields[9];
        } else if (fields[0] == "grp" && fields.size() > 9 && !keys.empty()) {
            keys.back().keygrip = fields[9];
        }
    }
    return keys;
}

std::string GnupgHome::encryption_subkey(const std::string& fingerprint) {
    auto all = keys(fingerprint);
    // The last subkey is taken without a look at its capabilities, which fits certificates whose
    // subkeys are all made by add_encryption_subkey().
    if (all.empty() || !all.back().subkey) throw std::runtime_error("no subkey");
    return all.back().fingerprint;
}

void GnupgHome::forget_secret(const std::string& keygrip) {
    fs::remove(home_ / "private-keys-v1.d" / (keygrip + ".key"));
}

std::string GnupgHome::export_public(const std::string& fingerprint) {
    return run_ok({"gpg", "--batch", "--export", fingerprint});
}

PassStore::PassStore(const fs::path& dir, const std::vector<std::string>& key_ids) : dir_(dir) {
    // Stays set for the store's life, so `pass` uses the store created last while several are
    // alive.
    env_.emplace("PASSWORD_STORE_DIR", dir.string());
    std::vector<std::string> args{"pass", "init"};
    args.insert(args.end(), key_ids.begin(), key_ids.end());
    run_ok(args);
}

PassStore::~PassStore() = default;

fs::path PassStore::insert(const std::string& name, const std::string& content) {
    run_ok({"pass", "insert", "-m", name}, content);
    return dir_ / (name + ".gpg");
}

std::vector<std::string> split_packets(const std::string& message) {
    std::vector<std::string> packets;
    std::size_t at = 0;
    // at() throws on a header that is cut short, instead of reading past the end.
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(message.at(i)); };
    while (at < message.size()) {
        const std::size_t start = at;
        const std::uint8_t ctb = byte(at++);
        std::size_t length = 0;
        bool to_end = false;
        // This bit marks the new header format, whose length is coded in the bytes that follow.
        if (ctb & 0x40) {
            const std::uint8_t first = byte(at++);
            if (first < 192) {
                length = first;
            } else if (first < 224) {
                // For bytes 193 and 10 this gives (1 << 8) + 10 + 192 = 458.
                length = (static_cast<std::size_t>(first - 192) << 8) + byte(at++) + 192;
            } else if (first == 255) {
                length = static_cast<std::size_t>(byte(at)) << 24 |
                         static_cast<std::size_t>(byte(at + 1)) << 16 |
                         static_cast<std::size_t>(byte(at + 2)) << 8 | byte(at + 3);
                at += 4;
            } else {
                to_end = true;  // partial body lengths
            }
        } else {
            const int kind = ctb & 3;
            if (kind == 3) {
                to_end = true;
            } else {
                // In the old format the low two bits give the size of a big-endian length: 1, 2 or
                // 4 bytes. The value 3 means that no length is given and the packet runs to the
                // end.
                const std::size_t n = kind == 0 ? 1 : kind == 1 ? 2 : 4;
                for (std::size_t i = 0; i < n; ++i) length = length << 8 | byte(at++);
            }
        }
        // A length beyond the end is not an error: substr cuts the packet short and the loop ends.
        const std::size_t end = to_end ? message.size() : at + length;
        packets.push_back(message.substr(start, end - start));
        at = end;
    }
    return packets;
}

int packet_tag(const std::string& packet) {
    const auto ctb = static_cast<std::uint8_t>(packet.at(0));
    // New format keeps the tag in the low six bits, old format in bits 2 to 5. Both 0xC1 and 0x84
    // give tag 1.
    return (ctb & 0x40) ? (ctb & 0x3F) : ((ctb >> 2) & 0x0F);
}

}  // namespace rig
