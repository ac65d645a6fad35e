// A real clipboard manager keeps none of quillet's secret copies: CopyQ 10,
// Debian 13's, watches the clipboard and the primary selection while quillet
// serves a password through its own selection owners (real_selection_owners),
// in the clipboard mode (copy_via_display) and as the retained copy of the
// paste paths (DisplayClipboard, ended by clear() and by its expiry). Each
// case checks that
//   - the target gets the password, exactly, from every selection quillet
//     serves (xclip -o / wl-paste -n from this machine);
//   - CopyQ has seen each of those copies and taken it for a secret (its
//     onSecretClipboardChanged callback runs, as its debug log shows);
//   - the user's own copies made afterwards with xclip / wl-copy land in
//     CopyQ's history, which shows that CopyQ records an ordinary copy made
//     the way the user makes it, and since CopyQ takes the changes in order,
//     that it had handled quillet's copy before;
//   - the user's copies are still the selections once quillet's copy ends;
//   - and then no row of the history (`copyq read N`, every format of it)
//     holds the password.
// Once on an Xvfb display and once on a headless Sway 1.10.1.
//
// How CopyQ runs: from the Debian 13 root that scripts/copyq-root builds
// (QUILLET_COPYQ_ROOT names it; the fixture test copyq.root.trixie builds it
// when missing), as nobody (Sway's user, whose runtime directory the Wayland
// CopyQ has to use), chrooted in mount and PID namespaces of its own with
// the host's /dev, /sys and /tmp bound in: /tmp carries the X server's
// socket (/tmp/.X11-unix) and Sway's runtime directory. A root shell stays
// PID 1 of the namespace and waits for CopyQ, so that killing unshare ends
// CopyQ and the clipboard monitor it starts (setpriv's change of user would
// clear a parent-death signal on CopyQ itself). The server gets a fresh
// configuration in a temporary directory (XDG_CONFIG_HOME, XDG_DATA_HOME),
// with check_selection=true so that the primary selection is watched too,
// and its debug log (COPYQ_LOG_LEVEL=DEBUG, COPYQ_LOG_FILE) there; every
// `copyq COMMAND` runs the same way with the same environment and reaches
// the server through its socket in that directory. On X11 CopyQ is a plain
// xcb client of the test's Xvfb. On Sway it runs with QT_QPA_PLATFORM=wayland
// and watches the clipboard through wlr-data-control, which Sway 1.10.1
// offers (version 2, with the primary selection); no option of CopyQ's is
// needed for it, and it sees a copy without a window of its own. One thing
// of CopyQ's own shows there: right after its monitor starts, its read of
// the first copy can stall (the log stops at "Clipboard CHANGED") until that
// copy is gone, and a copy after that is handled as usual; so before the
// cases the user copies into each selection until CopyQ records one, as in
// a session where CopyQ has been running a while.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clipboard.hpp"
#include "real_services.hpp"
#include "real_sway.hpp"
#include "secret_buffer.hpp"
#include "test_support.hpp"
#include "x11/rig.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillet::CopyOutcome;
using quillet::DisplayKind;
using quillet::Selection;

// How long quillet serves each copy: long enough for the reads, CopyQ's
// handling and the user's copies to happen inside it on a busy machine.
constexpr std::chrono::seconds kServing{15};
// The debug log's line for a copy CopyQ takes for a secret: the server runs
// the callback once for each (the monitor's own line says the name alone).
constexpr std::string_view kSecretSeen = "Executing: copyq onSecretClipboardChanged";
// The clipboard monitor's first line: CopyQ watches from then on.
constexpr std::string_view kMonitorReady = "Clipboard formats to save";

struct Ran {
    int status = -1;
    std::string out;
    [[nodiscard]] bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs `argv` with exactly `env`: its standard output read to the end, its
// standard error dropped (kept with QUILLET_TEST_VERBOSE), killed when it
// has not ended after `timeout`.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        std::chrono::milliseconds timeout = 30s) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const bool verbose = std::getenv("QUILLET_TEST_VERBOSE") != nullptr;
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        if (!verbose) ::dup2(null, STDERR_FILENO);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    Ran ran;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fd{fds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) == 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char chunk[4096];
        const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        ran.out.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    while (::waitpid(pid, &ran.status, 0) < 0 && errno == EINTR) {
    }
    return ran;
}

// `argv` run in `root` as nobody (see the header comment).
std::vector<std::string> in_root_as_nobody(const std::string& root, const std::vector<std::string>& argv) {
    std::vector<std::string> out{"/usr/bin/unshare",
                                 "--mount",
                                 "--pid",
                                 "--fork",
                                 "--kill-child",
                                 "--propagation",
                                 "private",
                                 "--",
                                 "/bin/sh",
                                 "-ec",
                                 "r=$1; shift\n"
                                 "mount --rbind /dev \"$r/dev\"\n"
                                 "mount -t proc proc \"$r/proc\"\n"
                                 "mount --rbind /sys \"$r/sys\"\n"
                                 "mount --rbind /tmp \"$r/tmp\"\n"
                                 "set +e\n"
                                 "/usr/sbin/chroot \"$r\" /usr/bin/setpriv --reuid=65534 --regid=65534 "
                                 "--clear-groups \"$@\"\n"
                                 "exit $?",
                                 "sh",
                                 root};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// What a read of the selection gave, without the text when it may be the
// password.
std::string described(const Ran& ran, const std::string& secret) {
    std::ostringstream out;
    out << "exit status " << ran.status << ", " << ran.out.size() << " bytes (the password has "
        << secret.size()
        << "), contains the password: " << (ran.out.find(secret) != std::string::npos ? "yes" : "no");
    return out.str();
}

// A directory below /tmp, removed with what it holds when it goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix) {
        std::string templ = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = templ;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A program run by in_root_as_nobody, ended with its namespace when this
// goes: unshare ends with SIGKILL (it ignores SIGTERM), and the namespace's
// PID 1 with it.
class InRoot {
public:
    InRoot(const std::string& root, const std::vector<std::string>& argv, const std::vector<std::string>& env)
        : child_(in_root_as_nobody(root, argv), env) {}
    ~InRoot() { ::kill(child_.pid(), SIGKILL); }
    InRoot(const InRoot&) = delete;
    InRoot& operator=(const InRoot&) = delete;

private:
    quillet::testing::Child child_;
};

class CopyQ {
public:
    // Starts the server against the display that `display_env` names and
    // waits until its clipboard monitor runs.
    CopyQ(std::string root, const std::vector<std::string>& display_env)
        : root_(std::move(root)), dir_("qcq"), home_(dir_.path()) {
        std::filesystem::create_directories(home_ + "/config/copyq");
        std::ofstream(home_ + "/config/copyq/copyq.conf") << "[Options]\ncheck_selection=true\n";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home_)) {
            if (::chown(entry.path().c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
        }
        if (::chown(home_.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
        ::chmod(home_.c_str(), 0700);
        log_ = home_ + "/copyq.log";
        env_ = {"PATH=/usr/bin:/bin",
                "HOME=" + home_,
                "XDG_CONFIG_HOME=" + home_ + "/config",
                "XDG_DATA_HOME=" + home_ + "/data",
                "XDG_CACHE_HOME=" + home_ + "/cache",
                "LC_ALL=C.UTF-8",
                "COPYQ_LOG_LEVEL=DEBUG",
                "COPYQ_LOG_FILE=" + log_};
        bool runtime_dir = false;
        for (const auto& entry : display_env) runtime_dir |= entry.starts_with("XDG_RUNTIME_DIR=");
        if (!runtime_dir) env_.push_back("XDG_RUNTIME_DIR=" + home_);
        env_.insert(env_.end(), display_env.begin(), display_env.end());
        server_.emplace(root_, std::vector<std::string>{"/usr/bin/copyq"}, env_);
        if (!eventually([&] { return log_count(kMonitorReady) > 0; }, 60s)) {
            throw std::runtime_error(
                "CopyQ's clipboard monitor did not start (QUILLET_TEST_VERBOSE=1 shows CopyQ's output)");
        }
    }
    CopyQ(const CopyQ&) = delete;
    CopyQ& operator=(const CopyQ&) = delete;

    Ran command(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/copyq"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(in_root_as_nobody(root_, argv), env_);
    }

    // Every row of the history: its text (`read N`) followed by the data of
    // each of its formats (`read ? N`, then `read FORMAT N`).
    std::vector<std::string> history() const {
        const Ran count = command({"count"});
        if (!count.ok()) throw std::runtime_error("copyq count failed");
        std::vector<std::string> rows;
        for (int row = 0; row < std::stoi(count.out); ++row) {
            const std::string n = std::to_string(row);
            std::string all = command({"read", n}).out;
            std::istringstream formats(command({"read", "?", n}).out);
            for (std::string format; std::getline(formats, format);) {
                if (!format.empty()) all += "\n" + command({"read", format, n}).out;
            }
            rows.push_back(std::move(all));
        }
        return rows;
    }

    // Whether some row's text (`read N`) is `text`, or with `within`, holds it.
    bool has_row(const std::string& text, bool within = false) const {
        const Ran count = command({"count"});
        if (!count.ok()) return false;
        for (int row = 0; row < std::stoi(count.out); ++row) {
            const std::string got = command({"read", std::to_string(row)}).out;
            if (within ? got.find(text) != std::string::npos : got == text) return true;
        }
        return false;
    }

    // The lines of the debug log that contain `needle`.
    std::size_t log_count(std::string_view needle) const {
        std::ifstream in(log_);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find(needle) != std::string::npos) ++n;
        }
        return n;
    }

private:
    std::string root_;
    ScratchDir dir_;
    std::string home_;
    std::string log_;
    std::vector<std::string> env_;
    std::optional<InRoot> server_;
};

std::string root_dir() {
    const char* root = std::getenv("QUILLET_COPYQ_ROOT");
    return root != nullptr ? root : "";
}

// A display with CopyQ watching it, and the user's clipboard tools on it.
class Desk {
public:
    Desk(DisplayKind kind, const std::string& root) : kind_(kind), scratch_("qcq-user") {
        std::vector<std::string> display_env;
        if (kind == DisplayKind::X11Display) {
            xvfb_.emplace();
            if (!xvfb_->ok()) throw std::runtime_error("Xvfb did not start");
            tool_env_ = {"PATH=/usr/bin:/bin", "DISPLAY=" + xvfb_->display()};
            display_env = {"DISPLAY=" + xvfb_->display(), "QT_QPA_PLATFORM=xcb"};
        } else {
            sway_ = std::make_unique<quillet::testing::RealSway>(root);
            tool_env_ = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + sway_->runtime_dir(),
                         "WAYLAND_DISPLAY=" + sway_->wayland_display()};
            display_env = {"XDG_RUNTIME_DIR=" + sway_->runtime_dir(),
                           "WAYLAND_DISPLAY=" + sway_->wayland_display(), "QT_QPA_PLATFORM=wayland"};
        }
        copyq_ = std::make_unique<CopyQ>(root, display_env);
        // The user has copied before (see the header comment on CopyQ's
        // first reads on Sway).
        for (const Selection selection : {Selection::Clipboard, Selection::Primary}) {
            bool recorded = false;
            for (int attempt = 1; attempt <= 5 && !recorded; ++attempt) {
                const std::string text =
                    "the user's copy number " + std::to_string(attempt) + " into the " + name(selection);
                const auto copy = user_copy(selection, text);
                recorded = eventually([&] { return copyq_->has_row(text); }, 10s);
            }
            if (!recorded)
                throw std::runtime_error("CopyQ recorded none of the user's copies into the " +
                                         name(selection));
        }
    }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    static std::string name(Selection selection) {
        return selection == Selection::Primary ? "primary selection" : "clipboard";
    }

    [[nodiscard]] const CopyQ& copyq() const { return *copyq_; }

    // This process as a client of the display, for quillet's owners.
    [[nodiscard]] std::vector<std::unique_ptr<quillet::testing::ScopedEnv>> session() const {
        std::vector<std::unique_ptr<quillet::testing::ScopedEnv>> scopes;
        if (kind_ == DisplayKind::X11Display) {
            scopes.push_back(std::make_unique<quillet::testing::ScopedEnv>(
                std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
                    {"DISPLAY", xvfb_->display()},
                    {"WAYLAND_DISPLAY", std::nullopt},
                    {"XDG_SESSION_TYPE", "x11"}}));
        } else {
            scopes.push_back(sway_->session_env());
            scopes.push_back(std::make_unique<quillet::testing::ScopedEnv>(
                std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
                    {"DISPLAY", std::nullopt}}));
        }
        return scopes;
    }

    // What a paste from `selection` gets now.
    [[nodiscard]] Ran read(Selection selection) const {
        const bool primary = selection == Selection::Primary;
        if (kind_ == DisplayKind::X11Display) {
            return run({"/usr/bin/xclip", "-o", "-selection", primary ? "primary" : "clipboard"}, tool_env_,
                       10s);
        }
        std::vector<std::string> argv{"/usr/bin/wl-paste", "-n"};
        if (primary) argv.emplace_back("-p");
        return run(argv, tool_env_, 10s);
    }

    // The user copies `text` into `selection` with their usual tool, which
    // serves it until it is destroyed.
    [[nodiscard]] std::unique_ptr<quillet::testing::Child> user_copy(Selection selection,
                                                                     const std::string& text) const {
        const bool primary = selection == Selection::Primary;
        if (kind_ == DisplayKind::X11Display) {
            const std::string file = scratch_.path() + (primary ? "/primary" : "/clipboard");
            std::ofstream(file) << text;
            return std::make_unique<quillet::testing::Child>(
                std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection",
                                         primary ? "primary" : "clipboard", "-i", file},
                tool_env_);
        }
        std::vector<std::string> argv{"/usr/bin/wl-copy", "--foreground"};
        if (primary) argv.emplace_back("--primary");
        argv.insert(argv.end(), {"--", text});
        return std::make_unique<quillet::testing::Child>(argv, tool_env_);
    }

private:
    DisplayKind kind_;
    ScratchDir scratch_;
    std::optional<x11_rig::Xvfb> xvfb_;
    std::unique_ptr<quillet::testing::RealSway> sway_;
    std::unique_ptr<CopyQ> copyq_;
    std::vector<std::string> tool_env_;
};

TEST(CopyQRoot, HoldsCopyQ10) {
    const std::string root = root_dir();
    if (root.empty())
        GTEST_SKIP() << "QUILLET_COPYQ_ROOT is unset (ctest sets it to scripts/copyq-root's root)";
    const Ran version = run(in_root_as_nobody(root, {"/usr/bin/copyq", "--version"}),
                            {"PATH=/usr/bin:/bin", "HOME=/tmp", "LC_ALL=C.UTF-8"});
    EXPECT_TRUE(version.ok()) << "status " << version.status;
    EXPECT_TRUE(version.out.starts_with("CopyQ Clipboard Manager 10.")) << version.out;
}

enum class Ending : std::uint8_t {
    TheDelay,  // clipboard mode: both selections served for the delay
    Clear,     // the retained copy, cleared by the paste path
    Expiry,    // the retained copy, left to its expiry
};

struct DisplayCase {
    const char* name;
    DisplayKind kind;
};
struct CopyCase {
    const char* name;
    Ending ending;
};

void PrintTo(const DisplayCase& display, std::ostream* out) {
    *out << display.name;
}
void PrintTo(const CopyCase& copy, std::ostream* out) {
    *out << copy.name;
}

constexpr DisplayCase kDisplays[] = {{"X11", DisplayKind::X11Display}, {"Sway", DisplayKind::WaylandDisplay}};
constexpr CopyCase kCopies[] = {
    {"ClipboardMode", Ending::TheDelay},
    {"RetainedThenCleared", Ending::Clear},
    {"RetainedThenExpired", Ending::Expiry},
};

class CopyQHistory : public ::testing::TestWithParam<std::tuple<DisplayCase, CopyCase>> {
protected:
    // One display and one CopyQ for every case on it; nothing, with the
    // reason in `why`, when they could not be set up.
    static Desk* desk(DisplayKind kind, const std::string& root, std::string& why) {
        auto& desk = desks()[kind];
        auto& failure = failures()[kind];
        if (!desk && failure.empty()) {
            try {
                desk = std::make_unique<Desk>(kind, root);
            } catch (const std::exception& error) {
                failure = error.what();
            }
        }
        why = failure;
        return desk.get();
    }
    static void TearDownTestSuite() { desks().clear(); }

private:
    static std::map<DisplayKind, std::unique_ptr<Desk>>& desks() {
        static std::map<DisplayKind, std::unique_ptr<Desk>> all;
        return all;
    }
    static std::map<DisplayKind, std::string>& failures() {
        static std::map<DisplayKind, std::string> all;
        return all;
    }
};

TEST_P(CopyQHistory, KeepsNoSecretButTheUsersLaterCopies) {
    const auto& [display, copy] = GetParam();
    const std::string root = root_dir();
    if (root.empty())
        GTEST_SKIP() << "QUILLET_COPYQ_ROOT is unset (ctest sets it to scripts/copyq-root's root)";
    ASSERT_EQ(::geteuid(), 0U) << "CopyQ's root needs root";
    std::string why;
    Desk* const desk_on = desk(display.kind, root, why);
    ASSERT_NE(desk_on, nullptr) << display.name << " with CopyQ could not be set up: " << why;
    Desk& on = *desk_on;
    const auto session = on.session();

    const quillet::SelectionOwners owners = quillet::real_selection_owners();
    ASSERT_TRUE(owners && owners(display.kind))
        << "quillet has no selection owner of its own on " << display.name;
    const std::string password = std::string("C0pyQ-must-not-keep-this-\u00e4\u20ac-") + copy.name;
    const std::vector<Selection> selections = copy.ending == Ending::TheDelay
                                                  ? std::vector{Selection::Clipboard, Selection::Primary}
                                                  : std::vector{Selection::Clipboard};
    const std::size_t secrets_before = on.copyq().log_count(kSecretSeen);

    // quillet's copy.
    std::atomic<CopyOutcome> mode_outcome = CopyOutcome::Failed;
    std::optional<quillet::DisplayClipboard> retained;
    std::jthread mode;
    if (copy.ending == Ending::TheDelay) {
        mode = std::jthread([&] {
            quillet::SecretBuffer secret;
            secret.append(password);
            mode_outcome = quillet::copy_via_display(secret, kServing, display.kind, owners);
        });
    } else {
        retained.emplace(display.kind, kServing, owners);
        ASSERT_EQ(retained->copy(
                      std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size())),
                  CopyOutcome::Copied);
    }

    // The target gets the password from every selection served.
    for (const Selection selection : selections) {
        Ran got;
        EXPECT_TRUE(eventually([&] { return (got = on.read(selection)).out == password; }, 10s))
            << "selection " << static_cast<int>(selection) << ": " << described(got, password);
    }
    // CopyQ has seen each copy and taken it for a secret (or, were it to
    // keep it, has it in a row by now: the checks below then say so).
    EXPECT_TRUE(eventually(
        [&] {
            return on.copyq().log_count(kSecretSeen) >= secrets_before + selections.size() ||
                   on.copyq().has_row(password, true);
        },
        30s));
    EXPECT_GE(on.copyq().log_count(kSecretSeen) - secrets_before, selections.size())
        << "copies CopyQ took for a secret, of " << selections.size();

    // The user copies something else into each selection; CopyQ records it.
    std::vector<std::unique_ptr<quillet::testing::Child>> user_copies;
    std::vector<std::string> texts;
    for (const Selection selection : selections) {
        // quillet still serves its copy when the user copies over it.
        const Ran before = on.read(selection);
        ASSERT_TRUE(before.out == password)
            << "quillet's copy is no longer served (" << described(before, password)
            << "): serve it longer on this machine";
        texts.push_back("the user's later copy into the " + Desk::name(selection) + ", " + display.name +
                        " " + copy.name);
        user_copies.push_back(on.user_copy(selection, texts.back()));
        Ran got;
        EXPECT_TRUE(eventually([&] { return (got = on.read(selection)).out == texts.back(); }, 10s))
            << "the user's copy did not reach the selection: " << described(got, password);
        EXPECT_TRUE(eventually([&] { return on.copyq().has_row(texts.back()); }, 30s))
            << "CopyQ did not record the user's copy \"" << texts.back() << "\"";
    }

    // quillet's copy ends.
    switch (copy.ending) {
        case Ending::TheDelay:
            mode.join();
            EXPECT_EQ(mode_outcome.load(), CopyOutcome::Copied);
            break;
        case Ending::Clear:
            retained->clear();
            break;
        case Ending::Expiry:
            retained->expire_all();
            break;
    }
    // The user's copies are still there to paste.
    for (std::size_t i = 0; i < selections.size(); ++i) {
        const Ran got = on.read(selections[i]);
        EXPECT_TRUE(got.out == texts[i])
            << "the user's copy \"" << texts[i] << "\" is gone: " << described(got, password);
    }
    // And CopyQ's history holds the user's copies and nothing of the password.
    const std::vector<std::string> rows = on.copyq().history();
    for (std::size_t row = 0; row < rows.size(); ++row) {
        EXPECT_EQ(rows[row].find(password), std::string::npos)
            << "row " << row << " (" << rows[row].size() << " bytes) contains the password: yes";
    }
    for (const auto& text : texts) {
        EXPECT_TRUE(std::ranges::any_of(rows, [&](const std::string& row) { return row.starts_with(text); }))
            << "the user's copy \"" << text << "\" has left CopyQ's history";
    }
}

INSTANTIATE_TEST_SUITE_P(CopyQ10, CopyQHistory,
                         ::testing::Combine(::testing::ValuesIn(kDisplays), ::testing::ValuesIn(kCopies)),
                         [](const ::testing::TestParamInfo<CopyQHistory::ParamType>& param) {
                             return std::string(std::get<0>(param.param).name) + "_" +
                                    std::get<1>(param.param).name;
                         });

}  // namespace
