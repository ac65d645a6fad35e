// quillet itself on a private Xvfb, with a real password store and a real
// gpg-agent: "--paste=2" picks an entry in the picker (typed through XTest)
// and pastes its first line into the window that had the focus.
//
// A small stand-in for a window manager (x11_client --mode keeper) gives
// the focus back when the picker closes, as a real one would; pointing it at
// another window is the user focusing elsewhere while the picker closes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "c_handle.hpp"
#include "rig.hpp"

// Last: Xlib's macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using x11_rig::Child;
using x11_rig::helper;
namespace fs = std::filesystem;

constexpr const char* password = "s3cret-horse";
constexpr const char* message_n =
    "quillet: The password was not delivered to the original window; nothing was delivered.";
constexpr const char* message_u =
    "quillet: The delivery attempt is unverified and may have copied or partly typed the password.";

std::string hex(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

std::string hex_id(unsigned long window) {
    char text[32];
    std::snprintf(text, sizeof text, "%lx", window);
    return text;
}

// Runs a command to its end; true when it exited with status 0.
bool run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    Child child(argv, env, true);
    const auto output = child.drain(60s);
    const auto status = child.wait_exit(5s);
    const bool ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    if (!ok) {
        std::string all;
        for (const auto& line : output) all += line + "\n";
        ADD_FAILURE() << argv[0] << " failed:\n" << all;
    }
    return ok;
}

using OwnedDisplay = quillet::CHandle<Display, XCloseDisplay>;

// Besides "mail/work", entries a window can name, each with its own
// password: a site under web/ and hosts under ssh/, with near misses.
struct ExtraEntry {
    std::string name;
    std::string password;
};
const std::vector<ExtraEntry> window_entries{
    {"web/github.com/alice", "gh-alice-pw"}, {"web/gitlab.com/alice", "gl-alice-pw"},
    {"ssh/db1", "db1-root-pw"},              {"ssh/db2", "db2-root-pw"},
};

// One GnuPG home with a fresh key, its agent, and a store with one entry
// (and the `extra` ones).
class StoreRig {
public:
    explicit StoreRig(const std::vector<ExtraEntry>& extra = {}) {
        char dir_template[] = "/tmp/qx11-XXXXXX";
        if (mkdtemp(dir_template) == nullptr) return;
        dir_ = dir_template;
        chmod(dir_.c_str(), 0700);
        fs::create_directories(home() + "/gnupg");
        chmod((home() + "/gnupg").c_str(), 0700);
        fs::create_directories(store() + "/mail");
        const std::vector<std::string> env = gpg_env();
        if (!run({"gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Quillet Test <x11@quillet.invalid>",
                  "default", "default", "never"},
                 env)) {
            return;
        }
        std::ofstream(store() + "/.gpg-id") << "x11@quillet.invalid\n";
        {
            std::ofstream plain(dir_ + "/plain");
            plain << password << "\nuser: tester\nurl: https://mail.example.invalid\n";
        }
        ok_ = encrypt(dir_ + "/plain", store() + "/mail/work.gpg");
        for (const ExtraEntry& entry : extra) {
            const fs::path file = store() + "/" + entry.name + ".gpg";
            fs::create_directories(file.parent_path());
            std::ofstream(dir_ + "/plain", std::ios::trunc) << entry.password << "\n";
            ok_ = ok_ && encrypt(dir_ + "/plain", file.string());
        }
        fs::remove(dir_ + "/plain");
    }
    StoreRig(const StoreRig&) = delete;
    StoreRig& operator=(const StoreRig&) = delete;
    ~StoreRig() {
        if (dir_.empty()) return;
        Child kill({"gpgconf", "--kill", "gpg-agent"}, gpg_env(), true);
        kill.drain(10s);
        kill.wait_exit(5s);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] std::string home() const { return dir_ + "/h"; }
    [[nodiscard]] std::string store() const { return dir_ + "/s"; }
    [[nodiscard]] std::vector<std::string> gpg_env() const {
        return {"GNUPGHOME=" + home() + "/gnupg", "HOME=" + home()};
    }

private:
    bool encrypt(const std::string& plain, const std::string& out) const {
        return run({"gpg", "--batch", "--yes", "--trust-model", "always", "-e", "-r", "x11@quillet.invalid", "-o", out,
                    plain},
                   gpg_env());
    }

    std::string dir_;
    bool ok_ = false;
};

class X11EndToEndTest : public ::testing::Test {
protected:
    X11EndToEndTest() = default;
    explicit X11EndToEndTest(const std::vector<ExtraEntry>& extra) : store_(extra) {}

    void SetUp() override {
        ASSERT_TRUE(server_.ok()) << "Xvfb did not start";
        ASSERT_TRUE(store_.ok()) << "the GnuPG home and store could not be made";
        observer_.reset(XOpenDisplay(server_.display().c_str()));
        ASSERT_TRUE(observer_);
    }

    [[nodiscard]] std::vector<std::string> display_env() const {
        return {"DISPLAY=" + server_.display(), "XDG_SESSION_TYPE=x11", "WAYLAND_DISPLAY", "HYPRLAND_INSTANCE_SIGNATURE",
                "SWAYSOCK", "GDK_BACKEND=x11", "GSK_RENDERER=cairo", "GDK_DEBUG=gl-disable", "GTK_A11Y=none", "NO_AT_BRIDGE=1"};
    }

    std::unique_ptr<Child> start(std::vector<std::string> argv, bool with_stderr = false) {
        std::vector<std::string> env = display_env();
        return std::make_unique<Child>(argv, env, with_stderr);
    }

    // A window-manager stand-in that gives the focus back to `home` when a
    // window leaves it nowhere, once it is up; nothing when it never comes up.
    std::unique_ptr<Child> start_keeper(unsigned long home) {
        auto keeper = start({helper("x11_client"), "--mode", "keeper", "--home", hex_id(home)});
        if (!keeper->wait_for("ready ")) return nullptr;
        return keeper;
    }

    // Waits for "ready <hex window>" and returns the window.
    static unsigned long ready(Child& child) {
        const auto line = child.wait_for("ready ", 20s);
        EXPECT_TRUE(line) << "a test client did not come up";
        return line ? std::stoul(line->substr(6), nullptr, 16) : 0;
    }

    unsigned long focus() {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(observer_.get(), &window, &revert);
        return window;
    }

    // Generous: GTK under the sanitizers on a busy machine starts slowly.
    bool wait_focus(unsigned long window, bool equal) {
        for (int i = 0; i < 6000; ++i) {
            if ((focus() == window) == equal) return true;
            usleep(10000);
        }
        return false;
    }

    // Starts quillet with the given options while `focused` has the focus,
    // waits for its picker to take the focus, then chooses the entry the
    // way a user would: types `query` and presses Return, or sends the keys
    // of `choose`.
    Child& pick(unsigned long focused, const std::vector<std::string>& options,
                const std::function<void()>& choose = {}, const std::string& query = "mail work") {
        EXPECT_TRUE(wait_focus(focused, true));
        std::vector<std::string> argv{QUILLET_BINARY};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<std::string> env = display_env();
        const auto gpg = store_.gpg_env();
        env.insert(env.end(), gpg.begin(), gpg.end());
        env.push_back("PASSWORD_STORE_DIR=" + store_.store());
        env.push_back("QUILLET_LOG=debug");
        quillet_ = std::make_unique<Child>(argv, env, true);
        EXPECT_TRUE(wait_focus(focused, false)) << "the picker did not take the focus";
        // Let the picker index the store before typing.
        usleep(300000);
        if (!query.empty()) {
            run({"xdotool", "type", "--delay", "20", query}, display_env());
            usleep(200000);
        }
        if (choose) {
            choose();
        } else {
            run({"xdotool", "key", "--delay", "20", "Return"}, display_env());
        }
        return *quillet_;
    }

    // quillet ended by itself with status 0, showed no message and wrote
    // no password.
    static void expect_quiet_end(Child& quillet) {
        const auto status = quillet.wait_exit(60s);
        ASSERT_TRUE(status) << "quillet did not end by itself";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        quillet.drain(1s);
        for (const auto& line : quillet.seen()) {
            EXPECT_NE(line.rfind("quillet: ", 0), 0u) << "no message may be shown: " << line;
            EXPECT_EQ(line.find(password), std::string::npos) << "the password leaked into the output";
        }
    }

    void TearDown() override {
        // quillet's own account of the run, to read when a test failed.
        if (quillet_ && (HasFailure() || std::getenv("QUILLET_X11_DUMP") != nullptr)) {
            quillet_->drain(500ms);
            for (const auto& line : quillet_->seen()) std::fprintf(stderr, "quillet | %s\n", line.c_str());
        }
    }

    x11_rig::Xvfb server_;
    StoreRig store_;
    std::unique_ptr<Child> quillet_;
    OwnedDisplay observer_;
};

TEST_F(X11EndToEndTest, PastesIntoTheGtkEntry) {
    auto peer = start({helper("gtk_entry_peer")});
    const unsigned long window = ready(*peer);
    ASSERT_NE(window, 0u);
    auto keeper = start_keeper(window);
    ASSERT_TRUE(keeper) << "the keeper did not come up";

    Child& quillet = pick(window, {"--paste=2"});
    EXPECT_TRUE(peer->wait_for("text " + hex(password), 60s)) << "the entry did not receive the password";
    expect_quiet_end(quillet);
}

TEST_F(X11EndToEndTest, FocusElsewhereWhenThePickerClosesShowsMessageN) {
    auto app = start({helper("x11_client"), "--class", "firefox"});
    const unsigned long window = ready(*app);
    auto other = start({helper("x11_client"), "--class", "gedit", "--no-focus"});
    const unsigned long elsewhere = ready(*other);
    ASSERT_NE(elsewhere, 0u);
    auto keeper = start_keeper(elsewhere);
    ASSERT_TRUE(keeper) << "the keeper did not come up";

    Child& quillet = pick(window, {"--paste=2"});
    EXPECT_EQ(quillet.wait_for("quillet: ", 60s), message_n);
    EXPECT_TRUE(app->drain(200ms).empty()) << "no chord may reach the original window";
    EXPECT_TRUE(other->drain(10ms).empty()) << "no chord may reach the other window";
}

TEST_F(X11EndToEndTest, WindowThatNeverFetchesShowsMessageU) {
    auto app = start({helper("x11_client"), "--class", "firefox", "--mode", "never"});
    const unsigned long window = ready(*app);
    auto keeper = start_keeper(window);
    ASSERT_TRUE(keeper) << "the keeper did not come up";

    Child& quillet = pick(window, {"--paste=2"});
    EXPECT_EQ(app->wait_for("key ", 60s), "key ctrl+v");
    EXPECT_EQ(quillet.wait_for("quillet: ", 60s), message_u);
    // The error window is open now: the selection must already be given up,
    // or every reader would hang on an owner that no longer answers.
    EXPECT_FALSE(quillet.wait_exit(0s)) << "the error window should still be open";
    const Atom clipboard = XInternAtom(observer_.get(), "CLIPBOARD", False);
    EXPECT_EQ(XGetSelectionOwner(observer_.get(), clipboard), static_cast<Window>(None));
    Child reader({"xclip", "-o", "-selection", "clipboard"}, display_env(), true);
    EXPECT_TRUE(reader.wait_exit(20s)) << "xclip -o hung on the selection";
}

// Autotype with --paste into a GTK login form: the login is pasted into the
// first entry, Tab moves to the second, the password is pasted there.
TEST_F(X11EndToEndTest, AutotypeOptionPastesLoginTabPasswordIntoAGtkForm) {
    auto peer = start({helper("gtk_entry_peer"), "--two"});
    const unsigned long window = ready(*peer);
    ASSERT_NE(window, 0u);
    auto keeper = start_keeper(window);
    ASSERT_TRUE(keeper) << "the keeper did not come up";

    Child& quillet = pick(window, {"--paste=2", "--autotype"});
    EXPECT_TRUE(peer->wait_for("text " + hex("tester"), 60s)) << "the first entry did not receive the login";
    EXPECT_TRUE(peer->wait_for("text2 " + hex(password), 60s))
        << "the second entry did not receive the password";
    expect_quiet_end(quillet);
    for (const auto& line : peer->drain(300ms))
        EXPECT_FALSE(line.starts_with("text")) << "nothing more: " << line;
}

// The same through the picker's item list: Tab lists the entry's items,
// typing filters them, Return delivers the chosen one.
TEST_F(X11EndToEndTest, TabListsTheItemsAndReturnDeliversTheChosenOne) {
    auto peer = start({helper("gtk_entry_peer"), "--two"});
    const unsigned long window = ready(*peer);
    ASSERT_NE(window, 0u);
    auto keeper = start_keeper(window);
    ASSERT_TRUE(keeper) << "the keeper did not come up";

    Child& quillet = pick(window, {"--paste=2"}, [this] {
        run({"xdotool", "key", "--delay", "20", "Tab"}, display_env());
        usleep(300000);
        run({"xdotool", "type", "--delay", "20", "auto"}, display_env());
        usleep(200000);
        run({"xdotool", "key", "--delay", "20", "Return"}, display_env());
    });
    EXPECT_TRUE(peer->wait_for("text " + hex("tester"), 60s));
    EXPECT_TRUE(peer->wait_for("text2 " + hex(password), 60s));
    const auto status = quillet.wait_exit(60s);
    ASSERT_TRUE(status) << "quillet did not end by itself";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The X server goes away while quillet serves the selection: the run ends
// with message U on standard error and status 0, not with Xlib's status 1.
TEST_F(X11EndToEndTest, LostServerWhileServingShowsMessageUAndEndsWithStatusZero) {
    auto app = start({helper("x11_client"), "--class", "firefox", "--mode", "never"});
    const unsigned long window = ready(*app);
    auto keeper = start_keeper(window);
    ASSERT_TRUE(keeper) << "the keeper did not come up";

    Child& quillet = pick(window, {"--paste=30"});
    ASSERT_EQ(app->wait_for("key ", 60s), "key ctrl+v");
    observer_.reset();
    server_.stop();
    EXPECT_EQ(quillet.wait_for("quillet: ", 60s), message_u);
    const auto status = quillet.wait_exit(30s);
    ASSERT_TRUE(status) << "quillet did not end by itself";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// The window the picker was opened from names an entry: with nothing
// typed, that entry is the first row, selected, and Return alone pastes its
// password into the window. A browser tab's title names the site, a
// terminal's the host; the browser's and terminal's own names, and the
// words every login page has, decide nothing.
class X11WindowMatchTest : public X11EndToEndTest {
protected:
    X11WindowMatchTest() : X11EndToEndTest(window_entries) {}
};

TEST_F(X11WindowMatchTest, ReturnAlonePastesTheEntryTheWindowNames) {
    struct Case {
        const char* window_class;
        const char* title;
        const char* password;
    };
    const Case cases[] = {
        {"firefox", "Sign in to GitHub \u00b7 GitHub \u2014 Mozilla Firefox", "gh-alice-pw"},
        {"xterm", "root@db1: ~ \u2014 ssh db1", "db1-root-pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto app = start({helper("x11_client"), "--class", c.window_class, "--title", c.title});
        const unsigned long window = ready(*app);
        ASSERT_NE(window, 0u);
        auto keeper = start_keeper(window);
        ASSERT_TRUE(keeper) << "the keeper did not come up";

        Child& quillet = pick(window, {"--paste=2"}, {}, "");
        EXPECT_EQ(app->wait_for("received UTF8_STRING", 60s).value_or(""),
                  "received UTF8_STRING UTF8_STRING " + hex(c.password));
        const auto status = quillet.wait_exit(60s);
        ASSERT_TRUE(status) << "quillet did not end by itself";
        quillet.drain(1s);
        for (const auto& line : quillet.seen()) {
            EXPECT_NE(line.rfind("quillet: ", 0), 0u) << "no message may be shown: " << line;
            EXPECT_EQ(line.find(c.password), std::string::npos) << "the password leaked into the output";
            EXPECT_EQ(line.find("db1: ~"), std::string::npos) << "the title leaked into the log: " << line;
        }
    }
}

// Entries with autotype lines: one the form can take, one naming a field
// the entry lacks.
const std::vector<ExtraEntry> autotype_entries{
    {"web/formsite", std::string(password) + "\nuser: tester\nautotype: user :tab pass :enter"},
    {"web/brokensite", "pw\nuser: bob\nautotype: user :tab pin :enter"}};

class X11AutotypeLineTest : public X11EndToEndTest {
protected:
    X11AutotypeLineTest() : X11EndToEndTest(autotype_entries) {}

    // The login form, with a keeper that gives it the focus back; its
    // window, 0 when either does not come up.
    unsigned long open_form() {
        peer_ = start({helper("gtk_entry_peer"), "--two"});
        const unsigned long window = ready(*peer_);
        if (window == 0) return 0;
        keeper_ = start_keeper(window);
        return keeper_ ? window : 0;
    }

    std::unique_ptr<Child> peer_;
    std::unique_ptr<Child> keeper_;
};

// The line's texts are pasted, its keys pressed through XTest: the form is
// filled and submitted once, after the password. A word the entry cannot
// fill refuses the autotype in the picker, and nothing reaches the form.
TEST_F(X11AutotypeLineTest, FillsAndSubmitsTheFormWhereTheLineSays) {
    const unsigned long window = open_form();
    ASSERT_NE(window, 0u) << "the form or its keeper did not come up";
    Child& peer = *peer_;

    Child& quillet = pick(window, {"--paste=2", "--autotype"}, {}, "formsite");
    EXPECT_TRUE(peer.wait_for("text " + hex("tester"), 60s)) << "the first entry did not receive the login";
    EXPECT_TRUE(peer.wait_for("text2 " + hex(password), 60s)) << "the second entry did not receive the password";
    EXPECT_TRUE(peer.wait_for("submit", 60s)) << "Return was not pressed after the password";
    // What the form saw, in order: a Return handled before the pasted
    // password landed shows as "submit" ahead of "text2".
    if (HasFailure())
        for (const auto& line : peer.seen()) std::fprintf(stderr, "peer | %s\n", line.c_str());
    expect_quiet_end(quillet);
    for (const auto& line : peer.drain(300ms)) {
        EXPECT_FALSE(line.starts_with("text")) << "nothing more: " << line;
        EXPECT_NE(line, "submit") << "Return once";
    }
}

TEST_F(X11AutotypeLineTest, AWordTheEntryCannotFillRefusesAndNothingArrives) {
    const unsigned long window = open_form();
    ASSERT_NE(window, 0u) << "the form or its keeper did not come up";
    Child& peer = *peer_;

    Child& quillet = pick(window, {"--paste=2", "--autotype"}, {}, "brokensite");
    // The picker keeps the focus, showing why, until the user leaves it.
    EXPECT_FALSE(quillet.wait_exit(2s)) << "the picker closed";
    EXPECT_NE(focus(), window);
    run({"xdotool", "key", "--delay", "20", "Escape"}, display_env());
    const auto status = quillet.wait_exit(60s);
    ASSERT_TRUE(status) << "quillet did not end after Escape";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    for (const auto& line : peer.drain(500ms)) {
        EXPECT_FALSE(line.starts_with("text")) << "nothing may arrive: " << line;
        EXPECT_NE(line, "submit");
    }
}

}  // namespace
