// Time to decrypt one store entry with decrypt_plaintext against
// `gpg --batch --quiet -d` of the same file, in the same run, with the same
// agent. Makes its own GNUPGHOME, keys and `pass` store under /tmp, and
// removes them (and the agent) at the end.
//
// Usage: decrypt_bench [ITERATIONS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pass_decrypt.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a program with stdin from `input_file` (or /dev/null) and stdout to
// `output_file` (or /dev/null); returns its exit status.
int run(const std::vector<std::string>& argv, const std::string& input_file = "/dev/null",
        const std::string& output_file = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const fs::path& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t got = 0;
        while ((got = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, got);
        std::fclose(file);
    }
    return text;
}

void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "decrypt_bench: %s failed\n", what);
        std::exit(1);
    }
}

// CPU time (user + system) of this process, or of its waited-for children.
double cpu_ms(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median_ms(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    // The agent daemonizes; as subreaper this program inherits and reaps it.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    std::string pattern = "/tmp/qb-XXXXXX";
    must(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    const fs::path dir = pattern;
    const fs::path home = dir / "g";
    fs::create_directory(home);
    fs::permissions(home, fs::perms::owner_all);
    setenv("GNUPGHOME", home.c_str(), 1);
    std::ofstream(home / "gpg.conf") << "trust-model always\n";
    must(run({"gpgconf", "--launch", "gpg-agent"}) == 0, "gpgconf --launch");
    const fs::path out = dir / "out";

    struct Type {
        const char* name;
        const char* primary;
        const char* subkey;
    };
    // Wall time depends on how busy the machine is; CPU time (of this process
    // and the programs it starts, not of the agent, which both share) less so.
    std::printf(
        "| key | quillet wall ms | gpg -d wall ms | wall ratio | quillet CPU ms | gpg -d CPU ms | CPU ratio "
        "|\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Type& type : {Type{"cv25519", "ed25519", "cv25519"}, Type{"rsa3072", "rsa3072", "rsa3072"}}) {
        const std::string uid = std::string("bench-") + type.name;
        must(run({"gpg", "--batch", "--passphrase", "", "--quick-gen-key", uid, type.primary, "default",
                  "never"}) == 0,
             "key generation");
        run({"gpg", "--with-colons", "--list-keys", "=" + uid}, "/dev/null", out);
        const std::string listing = slurp(out);
        const auto at = listing.find("\nfpr:");
        must(at != std::string::npos, "fingerprint");
        const std::string fpr = listing.substr(at + 13, 40);
        must(run({"gpg", "--batch", "--passphrase", "", "--quick-add-key", fpr, type.subkey, "encr",
                  "never"}) == 0,
             "subkey generation");
        const fs::path store = dir / type.name;
        setenv("PASSWORD_STORE_DIR", store.c_str(), 1);
        must(run({"pass", "init", fpr}) == 0, "pass init");
        std::ofstream(dir / "secret") << "correct horse battery staple\nuser: bench\n";
        must(run({"pass", "insert", "-m", "entry"}, dir / "secret") == 0, "pass insert");
        const fs::path entry = store / "entry.gpg";

        std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
        for (int i = -3; i < iterations; ++i) {  // three rounds of warm-up
            const double c0 = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN);
            auto t0 = Clock::now();
            auto plaintext = quillet::decrypt_plaintext(entry, store);
            auto t1 = Clock::now();
            const double c1 = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN);
            must(plaintext.has_value(), "decrypt_plaintext");
            const int status = run({"gpg", "--batch", "--quiet", "-d", entry.string()});
            auto t2 = Clock::now();
            const double c2 = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN);
            must(status == 0, "gpg -d");
            if (i < 0) continue;
            ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
            ours_cpu.push_back(c1 - c0);
            theirs_cpu.push_back(c2 - c1);
        }
        const double a = median_ms(ours), b = median_ms(theirs);
        const double ca = median_ms(ours_cpu), cb = median_ms(theirs_cpu);
        std::printf("| %s | %.2f | %.2f | %.2fx | %.2f | %.2f | %.2fx |\n", type.name, a, b, a / b, ca, cb,
                    ca / cb);
    }

    run({"gpgconf", "--kill", "gpg-agent"});
    while (wait(nullptr) > 0) {
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
