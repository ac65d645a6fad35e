// Test rig for entry decryption: private GnuPG homes with a gpg-agent run as
// this process's own child, stores made by the real `pass`, and stand-in
// programs placed first on PATH.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rig {

namespace fs = std::filesystem;

// A fresh directory under /tmp (short, for Unix socket paths), removed with
// everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qd");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when killed by a signal or not started
    std::string out;
    std::string err;
};

// Runs a program through PATH with this process's environment, feeding
// `input` on standard input; waits for it.
RunResult run(const std::vector<std::string>& argv, const std::string& input = {});
// Same, failing the current test unless it exits with status 0.
std::string run_ok(const std::vector<std::string>& argv, const std::string& input = {});

void write_file(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644));
std::string read_file(const fs::path& path);

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A directory of stand-in programs put first on PATH for the object's life.
class StandIns {
public:
    StandIns();
    // Writes an executable shell script `name` with the given body.
    void add(const std::string& name, const std::string& body);
    [[nodiscard]] const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<ScopedEnv> path_;
};

struct KeyInfo {
    std::string fingerprint;
    std::string keygrip;
    bool subkey = false;
};

// A GNUPGHOME of its own (set in this process's environment) with a
// gpg-agent running as this process's child in the foreground.
class GnupgHome {
public:
    // `agent_conf` becomes gpg-agent.conf.
    explicit GnupgHome(const std::string& agent_conf = "");
    GnupgHome(const GnupgHome&) = delete;
    GnupgHome& operator=(const GnupgHome&) = delete;
    ~GnupgHome();

    [[nodiscard]] const fs::path& home() const { return home_; }
    [[nodiscard]] const fs::path& root() const { return dir_.path(); }

    void start_agent();
    void stop_agent();

    // Whether this GnuPG has keyboxd (GnuPG 2.4 does, 2.2 does not).
    [[nodiscard]] static bool keyboxd_available();
    // Keeps the public keys in keyboxd from now on ("use-keyboxd" in
    // common.conf, as GnuPG 2.4's own new homes have it); the daemon that gpg
    // starts for it is ended with the home.
    void use_keyboxd();

    // A primary key of `primary_algo` with an encryption subkey of `sub_algo`
    // (none when empty); returns the primary fingerprint.
    std::string make_key(const std::string& uid, const std::string& primary_algo, const std::string& sub_algo,
                         const std::string& passphrase = "");
    // Adds one more encryption subkey; returns nothing, see keys().
    void add_encryption_subkey(const std::string& fingerprint, const std::string& algo,
                               const std::string& passphrase = "");
    // Primary and subkeys of the certificate as gpg lists them, with keygrips.
    std::vector<KeyInfo> keys(const std::string& fingerprint);
    // The newest encryption subkey's fingerprint.
    std::string encryption_subkey(const std::string& fingerprint);
    // Drops the agent's copy of a secret key (its key file).
    void forget_secret(const std::string& keygrip);
    std::string export_public(const std::string& fingerprint);

private:
    TempDir dir_;
    fs::path home_;
    std::optional<ScopedEnv> env_;
    pid_t agent_ = -1;
    bool keyboxd_ = false;
};

// A password store made by `pass` in `dir` for the given key IDs.
class PassStore {
public:
    PassStore(const fs::path& dir, const std::vector<std::string>& key_ids);
    PassStore(const PassStore&) = delete;
    PassStore& operator=(const PassStore&) = delete;
    ~PassStore();
    // `pass insert -m name` with `content`; returns the entry file's path.
    fs::path insert(const std::string& name, const std::string& content);
    [[nodiscard]] const fs::path& root() const { return dir_; }

private:
    fs::path dir_;
    std::optional<ScopedEnv> env_;
};

// Splits an OpenPGP message into its top-level packets (header included);
// the last one may run to the end with partial lengths, which is kept whole.
std::vector<std::string> split_packets(const std::string& message);
// The tag of a packet returned by split_packets.
int packet_tag(const std::string& packet);

}  // namespace rig
