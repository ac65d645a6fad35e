// The X11 paste on a real X server: a private Xvfb with XTEST, small Xlib
// clients that behave like applications and clipboard managers, and a
// gtkmm window as a real toolkit peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "c_handle.hpp"
#include "dispatch.hpp"
#include "real_services.hpp"
#include "log.hpp"
#include "memory_scan.hpp"
#include "rig.hpp"
#include "secret_buffer.hpp"
#include "unique_fd.hpp"
#include "x11_input.hpp"

// Last: Xlib's macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xlib.h>

namespace quillet {
namespace {

using namespace std::chrono_literals;
using x11_rig::Child;
using x11_rig::helper;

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

SecretBuffer make_secret(std::string_view text) {
    SecretBuffer secret;
    secret.append(text);
    return secret;
}

bool all_zero(const SecretBuffer& secret) {
    return std::all_of(secret.bytes().begin(), secret.bytes().end(), [](std::uint8_t b) { return b == 0; });
}

constexpr const char* password = "correct horse battery staple";
const std::string targets_line = "targets UTF8_STRING STRING TEXT TARGETS x-kde-passwordManagerHint";

// A GTK 4 peer on the X server, drawn without GL.
const std::vector<std::string> gtk_env = {"GDK_BACKEND=x11", "GSK_RENDERER=cairo", "GDK_DEBUG=gl-disable",
                                          "GTK_A11Y=none", "NO_AT_BRIDGE=1"};

using OwnedDisplay = CHandle<Display, XCloseDisplay>;

class X11PasteTest : public ::testing::Test {
protected:
    explicit X11PasteTest(std::vector<std::string> server_args = {}) : server_(std::move(server_args)) {}

    void SetUp() override {
        log::init();
        ASSERT_TRUE(server_.ok()) << "Xvfb did not start";
        setenv("DISPLAY", server_.display().c_str(), 1);
        unsetenv("XDG_SESSION_TYPE");
        observer_.reset(XOpenDisplay(server_.display().c_str()));
        ASSERT_TRUE(observer_);
        clipboard_ = XInternAtom(observer_.get(), "CLIPBOARD", False);
    }

    static std::unique_ptr<Child> client(const std::vector<std::string>& args) {
        std::vector<std::string> argv{helper("x11_client")};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(argv);
    }

    // Waits for "ready <hex window>" and returns the window.
    static XId ready(Child& child) {
        const auto line = child.wait_for("ready ");
        EXPECT_TRUE(line) << "the client did not come up";
        if (!line) return 0;
        return std::stoul(line->substr(6), nullptr, 16);
    }

    XId focus() {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(observer_.get(), &window, &revert);
        return window;
    }

    // The window of a peer once it is up and has the focus; 0 when either
    // never happens.
    XId focused_window(Child& peer) {
        const XId window = ready(peer);
        for (int i = 0; window != 0 && i < 500 && focus() != window; ++i) usleep(10000);
        return window != 0 && focus() == window ? window : 0;
    }

    XId clipboard_owner() { return XGetSelectionOwner(observer_.get(), clipboard_); }

    void set_focus(XId window) {
        XSetInputFocus(observer_.get(), window, RevertToParent, CurrentTime);
        XSync(observer_.get(), False);
    }

    x11_rig::Xvfb server_;
    OwnedDisplay observer_;
    Atom clipboard_ = 0;
};

// The capture notes the class and the title of the focused window or its
// nearest ancestor that has them, for the picker's ranking.
TEST_F(X11PasteTest, CaptureReadsTheWindowsClassAndTitle) {
    struct Case {
        std::vector<std::string> args;
        WindowWords words;
    };
    const std::vector<Case> cases{
        {{"--class", "firefox", "--title", "Sign in to GitHub \u00b7 GitHub \u2014 Mozilla Firefox"},
         {"firefox", "Sign in to GitHub \u00b7 GitHub \u2014 Mozilla Firefox"}},
        {{"--parent-class", "XTerm", "--latin1-title", "alice@db1: ~"}, {"XTerm", "alice@db1: ~"}},
        // WM_NAME in Latin-1 that is not UTF-8 is left out.
        {{"--class", "xterm", "--latin1-title", "caf\xe9"}, {"xterm", ""}},
        {{"--class", "firefox"}, {"firefox", ""}},
    };
    for (const Case& c : cases) {
        auto app = client(c.args);
        ASSERT_NE(ready(*app), 0u);
        auto target = X11Target::capture(1s, std::nullopt);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->window_words().window_class, c.words.window_class);
        EXPECT_EQ(target->window_words().title, c.words.title);
    }
}

TEST_F(X11PasteTest, ApplicationFetchesAfterTheChord) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<PasteShortcut> given;
        const char* chord;
    };
    const std::vector<Case> cases{
        {"browser class", {"--class", "firefox"}, std::nullopt, "key ctrl+v"},
        {"terminal class", {"--class", "Alacritty"}, std::nullopt, "key ctrl+shift+v"},
        {"unnamed child of a terminal", {"--parent-class", "kitty"}, std::nullopt, "key ctrl+shift+v"},
        {"given shortcut wins over the class", {"--class", "firefox"}, PasteShortcut::CtrlShiftV,
         "key ctrl+shift+v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = client(c.args);
        const XId window = ready(*app);
        ASSERT_NE(window, 0u);

        auto target = X11Target::capture(5s, c.given);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->window(), window);
        SecretBuffer secret = make_secret(password);
        const PasteResult result = target->paste_after_close(secret.bytes());
        EXPECT_TRUE(all_zero(secret));
        EXPECT_EQ(result.outcome, DeliveryOutcome::Delivered);
        EXPECT_EQ(app->read_line(), c.chord);
        EXPECT_EQ(app->read_line(), targets_line);
        EXPECT_EQ(app->read_line(), "received UTF8_STRING UTF8_STRING " + hex(password));

        EXPECT_EQ(clipboard_owner(), result.owner) << "owned until release";
        result.release(*target);
        EXPECT_EQ(clipboard_owner(), 0u);
    }
}

TEST_F(X11PasteTest, SessionChecksOfCapture) {
    auto app = client({"--class", "firefox"});
    ASSERT_NE(ready(*app), 0u);
    struct Case {
        const char* name;
        const char* session;  // nullptr: unset
        bool display;
        bool captured;
    };
    const std::vector<Case> cases{
        {"X11 session", "x11", true, true},
        {"no session type, DISPLAY set", nullptr, true, true},
        {"Wayland session with DISPLAY set", "wayland", true, false},
        {"empty session type", "", true, false},
        {"no session type, no DISPLAY", nullptr, false, false},
        {"session type that is not text", "x\xff", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.session != nullptr) {
            setenv("XDG_SESSION_TYPE", c.session, 1);
        } else {
            unsetenv("XDG_SESSION_TYPE");
        }
        if (c.display) {
            setenv("DISPLAY", server_.display().c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
        EXPECT_EQ(X11Target::capture(1s, std::nullopt).has_value(), c.captured);
    }
}

TEST_F(X11PasteTest, CaptureNeedsARealFocusWindow) {
    auto app = client({"--class", "firefox"});
    ASSERT_NE(ready(*app), 0u);
    for (const XId focus_value : {XId{None}, XId{PointerRoot}}) {
        set_focus(focus_value);
        EXPECT_FALSE(X11Target::capture(1s, std::nullopt));
    }
}

TEST_F(X11PasteTest, FocusMovedBeforeTheChordOffersNothing) {
    auto first = client({"--class", "firefox"});
    const XId original = ready(*first);
    auto target = X11Target::capture(2s, std::nullopt);
    ASSERT_TRUE(target);
    auto second = client({"--class", "gedit"});
    const XId other = ready(*second);
    ASSERT_EQ(focus(), other);
    ASSERT_NE(other, original);

    SecretBuffer secret = make_secret(password);
    const PasteResult result = target->paste_after_close(secret.bytes());
    EXPECT_TRUE(all_zero(secret));
    EXPECT_EQ(result.outcome, DeliveryOutcome::NotDelivered);
    EXPECT_EQ(result.selection, 0u);
    EXPECT_EQ(result.owner, 0u);
    EXPECT_EQ(clipboard_owner(), 0u);
    // No chord reached either window.
    EXPECT_TRUE(first->drain(300ms).empty());
    EXPECT_TRUE(second->drain(10ms).empty());
    result.release(*target);
}

TEST_F(X11PasteTest, NobodyFetchingIsUnverifiedAfterTheFullDelay) {
    auto app = client({"--class", "firefox", "--mode", "never"});
    ASSERT_NE(ready(*app), 0u);
    auto target = X11Target::capture(1s, std::nullopt);
    ASSERT_TRUE(target);
    SecretBuffer secret = make_secret(password);
    const auto start = std::chrono::steady_clock::now();
    const PasteResult result = target->paste_after_close(secret.bytes());
    // The wait is in whole milliseconds, rounded down: up to 1 ms short.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 999ms);
    EXPECT_TRUE(all_zero(secret));
    EXPECT_EQ(result.outcome, DeliveryOutcome::Unverified);
    EXPECT_EQ(app->read_line(), "key ctrl+v");
    ASSERT_NE(result.owner, 0u);
    EXPECT_EQ(clipboard_owner(), result.owner) << "the selection stays owned until release";
    result.release(*target);
    EXPECT_EQ(clipboard_owner(), 0u);
}

TEST_F(X11PasteTest, ClosingTheTargetEndsItsSelection) {
    auto app = client({"--class", "firefox", "--mode", "never"});
    ASSERT_NE(ready(*app), 0u);
    auto target = X11Target::capture(0s, std::nullopt);
    ASSERT_TRUE(target);
    SecretBuffer secret = make_secret(password);
    const PasteResult result = target->paste_after_close(secret.bytes());
    EXPECT_EQ(result.outcome, DeliveryOutcome::Unverified);
    ASSERT_EQ(clipboard_owner(), result.owner);
    target->close();
    EXPECT_EQ(clipboard_owner(), 0u);
    result.release(*target);  // nothing left to release, and no crash

    SecretBuffer again = make_secret(password);
    EXPECT_EQ(target->paste_after_close(again.bytes()).outcome, DeliveryOutcome::NotDelivered);
    EXPECT_TRUE(all_zero(again));
}

TEST_F(X11PasteTest, RefusedRequestsDoNotEndTheLoop) {
    struct Case {
        const char* mode;
        const char* refused;
    };
    for (const Case& c : {Case{"property-none", "refused UTF8_STRING"}, Case{"other-target", "refused image/png"}}) {
        SCOPED_TRACE(c.mode);
        auto app = client({"--class", "firefox", "--mode", c.mode});
        ASSERT_NE(ready(*app), 0u);
        auto target = X11Target::capture(5s, std::nullopt);
        ASSERT_TRUE(target);
        SecretBuffer secret = make_secret(password);
        const PasteResult result = target->paste_after_close(secret.bytes());
        EXPECT_EQ(result.outcome, DeliveryOutcome::Delivered);
        EXPECT_EQ(app->read_line(), "key ctrl+v");
        EXPECT_EQ(app->read_line(), c.refused);
        EXPECT_EQ(app->read_line(), targets_line);
        EXPECT_EQ(app->read_line(), "received UTF8_STRING UTF8_STRING " + hex(password));
        result.release(*target);
    }
}

TEST_F(X11PasteTest, AnotherOwnerMakesItUnverified) {
    auto app = client({"--class", "firefox", "--mode", "take-ownership"});
    const XId window = ready(*app);
    auto target = X11Target::capture(5s, std::nullopt);
    ASSERT_TRUE(target);
    SecretBuffer secret = make_secret(password);
    const PasteResult result = target->paste_after_close(secret.bytes());
    EXPECT_TRUE(all_zero(secret));
    EXPECT_EQ(result.outcome, DeliveryOutcome::Unverified);
    EXPECT_EQ(app->wait_for("owned"), "owned");
    result.release(*target);
    EXPECT_EQ(clipboard_owner(), window) << "release leaves another client's selection alone";
}

TEST_F(X11PasteTest, ClipboardManagerFetchingFirstDoesNotEndTheLoop) {
    auto manager = client({"--mode", "manager"});
    ASSERT_TRUE(manager->wait_for("ready "));
    auto app = client({"--class", "firefox", "--mode", "after-manager"});
    ASSERT_NE(ready(*app), 0u);
    auto target = X11Target::capture(5s, std::nullopt);
    ASSERT_TRUE(target);
    SecretBuffer secret = make_secret(password);
    const PasteResult result = target->paste_after_close(secret.bytes());
    EXPECT_EQ(result.outcome, DeliveryOutcome::Delivered);
    // The manager was told to keep it out of its history, and got it.
    EXPECT_EQ(manager->read_line(), "received x-kde-passwordManagerHint x-kde-passwordManagerHint " + hex("secret"));
    EXPECT_EQ(manager->read_line(), "received UTF8_STRING UTF8_STRING " + hex(password));
    EXPECT_EQ(app->read_line(), "key ctrl+v");
    EXPECT_EQ(app->read_line(), targets_line);
    EXPECT_EQ(app->read_line(), "received UTF8_STRING UTF8_STRING " + hex(password));
    result.release(*target);
}

TEST_F(X11PasteTest, ProtocolErrorsAreRecordedNotFatal) {
    auto app = client({"--class", "firefox"});
    ASSERT_NE(ready(*app), 0u);
    auto target = X11Target::capture(1s, std::nullopt);
    ASSERT_TRUE(target);
    X_PROTOCOL_ERROR.store(false);
    const auto property = target->intern("QUILLET_TEST_PROPERTY");
    ASSERT_TRUE(property);
    const char data[] = "x";
    // A window that does not exist: the server answers BadWindow.
    EXPECT_EQ(target->change_property(0x7ffffff, *property, *property, 8, data, 1), XOutcome::Failed);
    EXPECT_TRUE(X_PROTOCOL_ERROR.load());
    // Once the flag is set, nothing more is written.
    EXPECT_EQ(target->change_property(target->window(), *property, *property, 8, data, 1), XOutcome::Failed);
    X_PROTOCOL_ERROR.store(false);
    EXPECT_EQ(target->change_property(target->window(), *property, *property, 8, data, 1), XOutcome::Done);
}

// A requestor window that is gone before the data is written: the write
// fails with a protocol error, which must be seen even after GTK (whose
// own error handler ignores foreign connections) has run in the process.
TEST_F(X11PasteTest, FailedWriteAfterGtkRanIsNotDelivered) {
    auto app = client({"--class", "firefox", "--mode", "vanish"});
    ASSERT_NE(ready(*app), 0u);
    Child run({helper("paste_after_gtk")}, gtk_env);
    EXPECT_EQ(run.wait_for("outcome ", 20s), "outcome 1");
    EXPECT_EQ(app->wait_for("vanished"), "vanished");
}

TEST_F(X11PasteTest, GtkEntryReceivesThePassword) {
    Child peer({helper("gtk_entry_peer")}, gtk_env);
    ASSERT_NE(focused_window(peer), 0u) << "the peer never had the focus";

    auto target = X11Target::capture(5s, std::nullopt);
    ASSERT_TRUE(target);
    SecretBuffer secret = make_secret(password);
    const PasteResult result = target->paste_after_close(secret.bytes());
    EXPECT_TRUE(all_zero(secret));
    EXPECT_EQ(result.outcome, DeliveryOutcome::Delivered);
    EXPECT_TRUE(peer.wait_for("text " + hex(password), 5s));
    result.release(*target);
}

// Autotype into a real GTK login form: the login is pasted and fetched, the
// XTest Tab moves GTK's focus to the hidden password entry, and the
// password is pasted and fetched there.
TEST_F(X11PasteTest, GtkFormReceivesLoginThenPasswordThroughAutotype) {
    Child peer({helper("gtk_entry_peer"), "--two"}, gtk_env);
    ASSERT_NE(focused_window(peer), 0u) << "the peer never had the focus";

    auto target = X11Target::capture(5s, std::nullopt);
    ASSERT_TRUE(target);
    SecretBuffer login = make_secret("tester@example.org");
    SecretBuffer secret = make_secret(password);
    AutotypeSequence sequence = login_tab_password(login.bytes(), secret.bytes());
    const PasteResult result = target->autotype_paste_after_close(sequence);
    EXPECT_TRUE(sequence.steps.empty());
    EXPECT_EQ(result.outcome, DeliveryOutcome::Delivered);
    EXPECT_TRUE(peer.wait_for("text " + hex("tester@example.org"), 5s));
    EXPECT_TRUE(peer.wait_for("text2 " + hex(password), 5s));
    // Nothing else arrives in either entry, and nothing presses Return.
    for (const auto& line : peer.drain(300ms)) {
        EXPECT_FALSE(line.starts_with("text")) << line;
    }
    result.release(*target);
}

// The capture the dispatch reaches through its seam is the real X11Target:
// it pastes, keeps the result until the dispatch releases it, and gives the
// selection up then.
TEST_F(X11PasteTest, DispatchSeamPastesAndReleases) {
    auto app = client({"--class", "firefox"});
    ASSERT_NE(ready(*app), 0u);
    const DispatchServices services = real_dispatch_services();
    auto target = services.backends.capture_x11(5s, std::nullopt);
    ASSERT_TRUE(target);
    SecretBuffer secret = make_secret(password);
    EXPECT_EQ(target->paste_after_close(secret.bytes()), DeliveryOutcome::Delivered);
    EXPECT_TRUE(all_zero(secret));
    EXPECT_EQ(app->wait_for("received "), "received UTF8_STRING UTF8_STRING " + hex(password));
    EXPECT_NE(clipboard_owner(), 0u);
    target->release_paste();
    EXPECT_EQ(clipboard_owner(), 0u);
    target.reset();

    set_focus(PointerRoot);
    EXPECT_FALSE(services.backends.capture_x11(5s, std::nullopt)) << "a failed capture gives nothing";
}

// The X server goes away while the secret is served (after GTK has run in
// the process, as the picker does): the paste ends as unverified, with the
// message on standard error, the secret wiped and status 0 instead of
// Xlib's exit with status 1. No observer connection here: it would lose its
// server too.
TEST(X11LostServer, ServingEndsUnverifiedWipedAndWithStatusZero) {
    // An autotype's login is served as a single paste is: the same guard
    // and the same phases, and every text of the sequence is wiped (they
    // live in the file too, after the secret).
    for (const bool autotype : {false, true}) {
        SCOPED_TRACE(autotype ? "autotype" : "single paste");
        x11_rig::Xvfb server;
        ASSERT_TRUE(server.ok()) << "Xvfb did not start";
        setenv("DISPLAY", server.display().c_str(), 1);
        unsetenv("XDG_SESSION_TYPE");
        char path[] = "/tmp/qlost.XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        std::string secret = "lost-server-login:lost-server-pw";
        if (autotype) secret.resize(4096, '\0');
        ASSERT_EQ(::write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
        ::close(fd);

        Child app({helper("x11_client"), "--class", "firefox", "--mode", "never"});
        ASSERT_TRUE(app.wait_for("ready "));
        std::vector<std::string> argv{helper("paste_lost_display"), path};
        if (autotype) argv.emplace_back("autotype");
        Child run(argv, gtk_env, true);
        ASSERT_TRUE(run.wait_for("pasting", 30s));
        ASSERT_EQ(app.wait_for("key ", 30s), "key ctrl+v") << "the chord never came";
        server.stop();

        EXPECT_EQ(
            run.wait_for("quillet: ", 30s),
            "quillet: The delivery attempt is unverified and may have copied or partly typed the password.");
        const auto status = run.wait_exit(30s);
        ASSERT_TRUE(status) << "the paste did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        for (const auto& line : run.seen()) EXPECT_NE(line.rfind("outcome", 0), 0u) << line;

        std::ifstream in(path, std::ios::binary);
        std::ostringstream read_back;
        read_back << in.rdbuf();
        const std::string left = read_back.str();
        ::unlink(path);
        EXPECT_EQ(left, std::string(secret.size(), '\0')) << "the secret was not wiped";
    }
}

// The secret went out through Xlib's output buffer: no byte run of it may
// stay there, neither after the paste nor once the connection is closed
// and the buffer freed, nor anywhere else, the stacks included. The secret
// is far longer than the requests written into the buffer afterwards, and
// made byte by byte in a locked buffer, so that no other copy of it exists
// in this process. Xlib's memcpy into its buffer leaves the data in the
// vector registers, which the first lazily bound call after it saved on the
// stack (about one run in seven under load) until quillet cleared them.
TEST_F(X11PasteTest, NoCopyOfTheSecretStaysInXlibsBuffer) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer maps terabytes of shadow memory read-write; a scan of
    // every writable mapping would read (and fault in) all of it.
    GTEST_SKIP() << "the memory scan cannot run under AddressSanitizer";
#endif
    constexpr std::size_t length = 300;
    using testing::MemoryScan;
    const MemoryScan scan(length);
    ASSERT_TRUE(scan.ready());

    auto app = client({"--class", "firefox"});
    ASSERT_NE(ready(*app), 0u);
    auto target = X11Target::capture(5s, std::nullopt);
    ASSERT_TRUE(target);
    SecretBuffer secret(length);
    for (std::size_t i = 0; i < length; ++i) secret.push_back(MemoryScan::byte_at(i));
    ASSERT_EQ(scan.occurrences().value_or(std::vector<MemoryScan::Hit>{}).size(), 1u)
        << "the scan finds the secret itself";

    const PasteResult result = target->paste_after_close(secret.bytes());
    EXPECT_EQ(result.outcome, DeliveryOutcome::Delivered);
    EXPECT_TRUE(all_zero(secret));
    EXPECT_EQ(app->read_line(), "key ctrl+v");
    EXPECT_EQ(app->read_line(), targets_line);
    ASSERT_TRUE(app->read_line()) << "the window fetched nothing";
    EXPECT_EQ(scan.occurrences(), std::vector<MemoryScan::Hit>{}) << "after the paste";

    result.release(*target);
    target.reset();
    EXPECT_EQ(scan.occurrences(), std::vector<MemoryScan::Hit>{}) << "after the connection closed";
}

class X11WithoutXTestTest : public X11PasteTest {
protected:
    X11WithoutXTestTest() : X11PasteTest({"-extension", "XTEST"}) {}
};

TEST_F(X11WithoutXTestTest, CaptureRefusesAServerWithoutXTest) {
    auto app = client({"--class", "firefox"});
    ASSERT_NE(ready(*app), 0u);
    EXPECT_FALSE(X11Target::capture(1s, std::nullopt));
}

}  // namespace
}  // namespace quillet
