// A private GnuPG home for one test: runs gpg with it, and on destruction
// stops its agent, waits for every process it left and removes the home.
#pragma once

#include <string>
#include <vector>

namespace openpgp::test {

struct RunResult {
    int status = -1;  // exit status, or -1 when not exited normally
    std::string out;
    std::string err;
};

class GnupgRig {
public:
    GnupgRig();
    ~GnupgRig();
    GnupgRig(const GnupgRig&) = delete;
    GnupgRig& operator=(const GnupgRig&) = delete;

    const std::string& home() const { return home_; }
    // Runs `program` (found on PATH) with GNUPGHOME set to this home.
    RunResult run(const std::vector<std::string>& argv, const std::string& input = {}) const;
    RunResult gpg(std::vector<std::string> args, const std::string& input = {}) const;

    // Makes a key: a signing primary of `primary_algo` and, unless empty, an
    // encryption subkey of `subkey_algo`. Returns the primary's fingerprint.
    std::string make_key(const std::string& uid, const std::string& primary_algo, const std::string& subkey_algo,
                         const std::vector<std::string>& extra = {}) const;
    // Fingerprints of the key's primary and subkeys, as gpg lists them.
    std::vector<std::string> fingerprints(const std::string& key) const;

private:
    std::string home_;
};

}  // namespace openpgp::test
