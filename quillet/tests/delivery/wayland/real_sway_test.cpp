// The virtual keyboard and the Sway backend against a real headless Sway
// (Debian's 1.7) with real GTK client windows.
#include "real_sway.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "application_id.hpp"
#include "autotype.hpp"
#include "clipboard.hpp"
#include "data_control.hpp"
#include "memory_scan.hpp"
#include "one_fetch_copy.hpp"
#include "sway_input.hpp"
#include "test_support.hpp"

namespace quillet {
namespace {

using testing::bytes_of;
using testing::login_tab;
using testing::Child;
using testing::LogCapture;
using testing::NamedEntriesStore;
using testing::RealSway;
using testing::ScopedEnv;

constexpr auto kWait = std::chrono::seconds(10);

std::string all_printable() {
    std::string text;
    for (char c = 0x20; c <= 0x7E; ++c) text += c;
    return text;
}

class RealSwayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sway = new RealSway(); }
    static void TearDownTestSuite() {
        delete sway;
        sway = nullptr;
    }
    void SetUp() override { env = sway->session_env(); }
    void TearDown() override { env.reset(); }
    static bool seat0(std::string_view name) { return name == "seat0"; }
    // A virtual keyboard on this Sway, checking the focus through its IPC.
    static std::optional<WaylandKeyboard> connect_keyboard() {
        return WaylandKeyboard::connect(sway->pid(), seat0,
                                        sway_input::focus_getter(sway->ipc_socket(), sway->pid()));
    }

    static RealSway* sway;
    std::unique_ptr<ScopedEnv> env;
};
RealSway* RealSwayTest::sway = nullptr;

// With no window open, Sway's seat focuses the workspace: no window to type
// into.
TEST_F(RealSwayTest, CaptureRefusesAWorkspaceAfterARealExchange) {
    const LogCapture logs({"quillet::sway_input"});
    EXPECT_FALSE(SwayTarget::capture().has_value());
    EXPECT_EQ(logs.of("quillet::sway_input"),
              std::vector<std::string>{"resolve_leaf: no focused window leaf in tree"});

    // The rest of the exchange works against the real Sway as well: its
    // socket name names its PID and seat0 has the holder keyboard.
    const UniqueFd fd = sway_input::connect_ipc(sway->ipc_socket());
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(peer_socket::peer_pid(fd.get()), sway->pid());
    EXPECT_TRUE(sway_input::verify_keyboards(fd.get()));
    std::uint64_t con_id = 0;
    const auto client = sway->open_client("qtc-capture", &con_id);
    const UniqueFd again = sway_input::connect_ipc(sway->ipc_socket());
    EXPECT_EQ(sway_input::default_seat_focus(again.get()), con_id);
    EXPECT_EQ(sway_input::focus_getter(sway->ipc_socket(), sway->pid())()->window, std::to_string(con_id));
    EXPECT_FALSE(sway_input::focus_getter(sway->ipc_socket(), sway->pid() + 1)().has_value());
}

// The capture notes the focused window's app_id and title from the real
// tree, for the picker's ranking.
TEST_F(RealSwayTest, CaptureNotesTheWindowsWords) {
    struct Case {
        const char* app_id;
        const char* title;
    };
    for (const Case c : {Case{"firefox", "Sign in to GitHub \u00b7 GitHub \u2014 Mozilla Firefox"},
                         Case{"foot", "alice@db1: ~"}}) {
        std::uint64_t con_id = 0;
        auto client = sway->open_client(c.app_id, &con_id, {std::string("--title=") + c.title});
        const auto target = SwayTarget::capture();
        ASSERT_TRUE(target.has_value()) << c.app_id;
        EXPECT_EQ(target->window_words().window_class, c.app_id);
        EXPECT_EQ(target->window_words().title, c.title);
    }
}

TEST_F(RealSwayTest, TypesEveryPrintableCharacterIntoTheFocusedWindow) {
    std::uint64_t con_id = 0;
    auto client = sway->open_client("qtc-typing", &con_id);
    auto keyboard = connect_keyboard();
    ASSERT_TRUE(keyboard.has_value());
    auto secret = bytes_of(all_printable());
    EXPECT_EQ(send_with(*keyboard, std::to_string(con_id), secret), DeliveryOutcome::Delivered);
    EXPECT_TRUE(testing::all_zero(secret));
    keyboard.reset();
    EXPECT_EQ(client->wait_for_text(all_printable(), kWait), all_printable());
    EXPECT_EQ(client->settled_text(std::chrono::milliseconds(200)), all_printable());
}

// Typing sends key codes, never the text: once a typing run has ended, no
// byte run of the secret is left anywhere in this process, its stacks
// included. The window's report of what it received is read only after
// the scan, since it brings the text into this process.
TEST_F(RealSwayTest, NoCopyOfTheSecretStaysAfterTyping) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the memory scan cannot run under AddressSanitizer (terabytes of shadow memory)";
#endif
    constexpr std::size_t length = 300;
    using testing::MemoryScan;
    const MemoryScan scan(length);
    ASSERT_TRUE(scan.ready());
    std::uint64_t con_id = 0;
    auto client = sway->open_client("qtc-scan", &con_id);
    auto keyboard = connect_keyboard();
    ASSERT_TRUE(keyboard.has_value());
    SecretBuffer secret(length);
    for (std::size_t i = 0; i < length; ++i) secret.push_back(MemoryScan::byte_at(i));
    ASSERT_EQ(scan.occurrences().value_or(std::vector<MemoryScan::Hit>{}).size(), 1u)
        << "the scan finds the secret itself";
    EXPECT_EQ(send_with(*keyboard, std::to_string(con_id), secret.bytes()), DeliveryOutcome::Delivered);
    EXPECT_TRUE(testing::all_zero(secret.bytes()));
    keyboard.reset();
    EXPECT_EQ(scan.occurrences(), std::vector<MemoryScan::Hit>{}) << "after the typing";

    std::string expected;
    for (std::size_t i = 0; i < length; ++i) expected.push_back(static_cast<char>(MemoryScan::byte_at(i)));
    EXPECT_EQ(client->wait_for_text(expected, kWait), expected);
}

TEST_F(RealSwayTest, FocusingAnotherWindowStopsTheTyping) {
    std::uint64_t first_id = 0;
    std::uint64_t second_id = 0;
    auto first = sway->open_client("qtc-first", &first_id);
    auto second = sway->open_client("qtc-second", &second_id);
    ASSERT_TRUE(sway->command("[con_id=" + std::to_string(first_id) + "] focus"));
    ASSERT_EQ(sway->find_window("qtc-first", true), first_id);

    // The user clicks the other window while the tenth character is due:
    // the getter asks the real Sway right after the focus moved.
    auto real_getter = sway_input::focus_getter(sway->ipc_socket(), sway->pid());
    int calls = 0;
    FocusGetter getter = [&]() -> std::optional<Focus> {
        if (++calls == 11) sway->command("[con_id=" + std::to_string(second_id) + "] focus");
        return real_getter();
    };
    auto keyboard = WaylandKeyboard::connect(sway->pid(), seat0, getter);
    ASSERT_TRUE(keyboard.has_value());
    const LogCapture logs({"quillet::wayland_keyboard"});
    const std::string text = "abcdefghijKLMNOPQRST";
    auto secret = bytes_of(text);
    EXPECT_EQ(send_with(*keyboard, std::to_string(first_id), secret), DeliveryOutcome::Unverified);
    keyboard.reset();
    EXPECT_TRUE(logs.has("quillet::wayland_keyboard: send_keys: focus lost mid-typing (want " +
                         std::to_string(first_id) + ")"));
    EXPECT_EQ(first->wait_for_text(text.substr(0, 9), kWait), text.substr(0, 9));
    EXPECT_EQ(first->settled_text(std::chrono::milliseconds(200)), text.substr(0, 9));
    EXPECT_EQ(second->settled_text(std::chrono::milliseconds(200)), "");
}

// What wl-paste reads from the real Sway; nothing when the selection is
// empty.
std::optional<std::string> wl_paste(const RealSway& sway, Selection selection) {
    std::vector<std::string> argv{"/usr/bin/wl-paste"};
    if (selection == Selection::Primary) argv.emplace_back("-p");
    Child paste(argv, sway.client_env());
    auto line = paste.read_line(kWait);
    paste.wait();
    return line;
}

// The clipboard tools this machine has (Debian 12's wl-copy 2.1 knows no
// "--sensitive") set and clear both selections of a real compositor.
TEST_F(RealSwayTest, ClipboardToolsSetAndClearTheRealSelections) {
    EXPECT_EQ(set_for_display(DisplayKind::WaylandDisplay, bytes_of("clip-pw"), Selection::Clipboard),
              CopyOutcome::Copied);
    EXPECT_EQ(set_for_display(DisplayKind::WaylandDisplay, bytes_of("primary-pw"), Selection::Primary),
              CopyOutcome::Copied);
    EXPECT_EQ(wl_paste(*sway, Selection::Clipboard), "clip-pw");
    EXPECT_EQ(wl_paste(*sway, Selection::Primary), "primary-pw");
    clear_for_display(DisplayKind::WaylandDisplay, Selection::Clipboard);
    clear_for_display(DisplayKind::WaylandDisplay, Selection::Primary);
    EXPECT_EQ(wl_paste(*sway, Selection::Clipboard), std::nullopt);
    EXPECT_EQ(wl_paste(*sway, Selection::Primary), std::nullopt);
}

// ---- autotype into a real GTK login form (two entries) ----

constexpr auto kQuiet = std::chrono::milliseconds(300);
using Texts = std::pair<std::string, std::string>;

TEST_F(RealSwayTest, TypedAutotypeFillsTheLoginForm) {
    std::uint64_t con_id = 0;
    auto form = sway->open_client("qtc-autotype", &con_id, {"two"});
    auto keyboard = connect_keyboard();
    ASSERT_TRUE(keyboard.has_value());
    const std::string user = "alice@example.org";
    const std::string pass = "S3cret pa$$ \"q\"";
    AutotypeSequence sequence = login_tab(user, pass);
    EXPECT_EQ(autotype_with(*keyboard, std::to_string(con_id), sequence), DeliveryOutcome::Delivered);
    keyboard.reset();
    EXPECT_EQ(form->wait_for_texts(user, pass, kWait), (Texts{user, pass}));
    EXPECT_EQ(form->settled_texts(kQuiet), (Texts{user, pass})) << "nothing more";
    EXPECT_EQ(form->submits(), 0) << "no Return";
}

// The user clicks another window once the login is in: the focus check
// before the Tab stops the autotype. The login did reach the window, so the
// outcome is Unverified (message U), not NotDelivered: "nothing reached
// the window" would be false.
TEST_F(RealSwayTest, FocusChangeBetweenLoginAndPasswordStopsBeforeTheTab) {
    std::uint64_t form_id = 0;
    std::uint64_t other_id = 0;
    auto form = sway->open_client("qtc-form", &form_id, {"two"});
    auto other = sway->open_client("qtc-other", &other_id, {"two"});
    ASSERT_TRUE(sway->command("[con_id=" + std::to_string(form_id) + "] focus"));
    ASSERT_EQ(sway->find_window("qtc-form", true), form_id);

    // "user": one check before typing and one per character, then the
    // check before the Tab sees the other window.
    auto real_getter = sway_input::focus_getter(sway->ipc_socket(), sway->pid());
    int calls = 0;
    FocusGetter getter = [&]() -> std::optional<Focus> {
        if (++calls == 6) sway->command("[con_id=" + std::to_string(other_id) + "] focus");
        return real_getter();
    };
    auto keyboard = WaylandKeyboard::connect(sway->pid(), seat0, getter);
    ASSERT_TRUE(keyboard.has_value());
    const LogCapture logs({"quillet::wayland_keyboard"});
    AutotypeSequence sequence = login_tab("user", "secret");
    EXPECT_EQ(autotype_with(*keyboard, std::to_string(form_id), sequence),
              DeliveryOutcome::Unverified);
    keyboard.reset();
    EXPECT_EQ(calls, 6);
    EXPECT_TRUE(logs.has("quillet::wayland_keyboard: autotype: focus lost before key 15 (want " +
                         std::to_string(form_id) + ")"));
    EXPECT_EQ(form->wait_for_texts("user", "", kWait), (Texts{"user", ""}));
    EXPECT_EQ(form->settled_texts(kQuiet), (Texts{"user", ""}));
    EXPECT_EQ(other->settled_texts(kQuiet), (Texts{"", ""})) << "no Tab and no password anywhere";
    EXPECT_TRUE(sequence.steps.empty());
}

// The single-use copy of the login: wl-copy serves one read and ends, and
// an unread copy is withdrawn.
TEST_F(RealSwayTest, OneFetchCopyServesOneReadAndSaysSo) {
    clear_for_display(DisplayKind::WaylandDisplay, Selection::Clipboard);
    OneFetchCopy copy;
    ASSERT_EQ(copy.copy(bytes_of("login-once")), CopyOutcome::Copied);
    // Until wl-copy has taken the selection, a read finds nothing, which
    // does not count as the one read.
    std::optional<std::string> read;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (read != "login-once" && std::chrono::steady_clock::now() < deadline) {
        read = wl_paste(*sway, Selection::Clipboard);
    }
    EXPECT_EQ(read, "login-once");
    EXPECT_TRUE(copy.wait_fetched(std::chrono::milliseconds(5000)));
    EXPECT_EQ(wl_paste(*sway, Selection::Clipboard), std::nullopt) << "served once only";

    OneFetchCopy unread;
    ASSERT_EQ(unread.copy(bytes_of("never-read")), CopyOutcome::Copied);
    EXPECT_FALSE(unread.wait_fetched(std::chrono::milliseconds(300)));
    EXPECT_EQ(wl_paste(*sway, Selection::Clipboard), std::nullopt) << "withdrawn";
}

// A pasted autotype fills the login field and leaves the password out: the
// login's read cannot be told from another client's, so nothing follows it.
TEST_F(RealSwayTest, PastedAutotypeFillsTheLoginAlone) {
    std::uint64_t con_id = 0;
    auto form = sway->open_client("qtc-paste-form", &con_id, {"two"});
    auto keyboard = connect_keyboard();
    ASSERT_TRUE(keyboard.has_value());
    OneFetchCopy login_copy;
    AutotypeSequence sequence = login_tab("bob", "hunter2");
    EXPECT_EQ(autotype_paste(*keyboard, login_copy, kWait, std::to_string(con_id), false, sequence),
              DeliveryOutcome::Unverified);
    keyboard.reset();
    EXPECT_EQ(form->wait_for_texts("bob", "", kWait), (Texts{"bob", ""}));
    EXPECT_EQ(form->settled_texts(kQuiet), (Texts{"bob", ""}));
    EXPECT_TRUE(sequence.steps.empty());
}

// An application that reads the clipboard offer only after the chord's last
// round trip (it is busy for 600 ms when Ctrl+V arrives) still receives the
// paste: the copy stays retained until the clipboard's expiry clears it.
TEST_F(RealSwayTest, PasteArrivesInAnApplicationThatReadsTheOfferLate) {
    std::uint64_t con_id = 0;
    auto client = sway->open_client("qtc-late-paste", &con_id, {"--slow-paste=600"});
    auto keyboard = connect_keyboard();
    ASSERT_TRUE(keyboard.has_value());
    DisplayClipboard clipboard(DisplayKind::WaylandDisplay, std::chrono::seconds(3));
    const std::string password = "late-reader-pw";
    auto secret = bytes_of(password);
    EXPECT_EQ(paste_core(*keyboard, clipboard, std::to_string(con_id), false, secret),
              DeliveryOutcome::Delivered);
    EXPECT_TRUE(testing::all_zero(secret));
    keyboard.reset();
    EXPECT_EQ(client->wait_for_text(password, kWait), password) << "the paste arrived empty";
    clipboard.expire_all();
    EXPECT_EQ(wl_paste(*sway, Selection::Clipboard), std::nullopt) << "the expiry takes the copy out";
}

// What `wl-paste -n` reads, all of it; nothing when the selection is empty.
std::optional<std::string> wl_paste_exact(const RealSway& sway, Selection selection) {
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "/usr/bin/wl-paste -n \"$@\" | od -An -tx1 | tr -d ' \\n'; echo", "sh"};
    if (selection == Selection::Primary) argv.emplace_back("-p");
    Child paste(argv, sway.client_env());
    auto line = paste.read_line(kWait);
    paste.wait();
    if (!line || line->empty()) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i + 1 < line->size(); i += 2) {
        text += static_cast<char>(std::stoi(line->substr(i, 2), nullptr, 16));
    }
    return text;
}

// A copy of the user's own, served in the foreground by wl-copy.
std::unique_ptr<Child> user_copy(const RealSway& sway, Selection selection, const std::string& text) {
    std::vector<std::string> argv{"/usr/bin/wl-copy", "--foreground"};
    if (selection == Selection::Primary) argv.emplace_back("-p");
    argv.push_back(text);
    auto child = std::make_unique<Child>(argv, sway.client_env());
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (wl_paste(sway, selection) != text && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return child;
}

// When a delay ends, the real wl-paste reads each selection back and only
// quillet's own copy is cleared: a copy the user made meanwhile survives.
TEST_F(RealSwayTest, DelaysClearOnlyWhatQuilletCopied) {
    const std::string entry = "whole-pw\nuser: me\n";  // wl-copy drops the last line feed
    for (const bool user_copies : {false, true}) {
        SCOPED_TRACE(user_copies ? "the user copies meanwhile" : "untouched");
        {
            DisplayClipboard clipboard(DisplayKind::WaylandDisplay, std::chrono::seconds(1));
            SecretBuffer secret;
            secret.append(entry);
            EXPECT_EQ(copy_standard_retained(clipboard, secret), CopyOutcome::Copied);
            std::unique_ptr<Child> user;
            if (user_copies) user = user_copy(*sway, Selection::Clipboard, "mine");
            clipboard.expire_all();
            EXPECT_EQ(wl_paste(*sway, Selection::Clipboard),
                      user_copies ? std::optional<std::string>("mine") : std::nullopt);
        }
        {
            SecretBuffer secret;
            secret.append(entry);
            std::unique_ptr<Child> user;
            std::thread meanwhile([&] {
                if (!user_copies) return;
                // Once both selections are set (the primary one last), during
                // the delay.
                const std::string stored = entry.substr(0, entry.size() - 1);
                for (int i = 0; i < 200 && wl_paste_exact(*sway, Selection::Primary) != stored; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                user = user_copy(*sway, Selection::Clipboard, "mine");
            });
            EXPECT_EQ(copy_via_display(secret, std::chrono::seconds(2), DisplayKind::WaylandDisplay),
                      CopyOutcome::Copied);
            meanwhile.join();
            EXPECT_EQ(wl_paste(*sway, Selection::Clipboard),
                      user_copies ? std::optional<std::string>("mine") : std::nullopt);
            EXPECT_EQ(wl_paste(*sway, Selection::Primary), std::nullopt);
        }
    }
}

// ---- copies served by quillet through data-control ----

SelectionOwners data_control_owners() {
    return [](DisplayKind /*display*/) { return open_data_control_owner(); };
}

// What `wl-paste --list-types` lists, one line; nothing when the selection
// is empty.
std::optional<std::string> wl_paste_types(const RealSway& sway, Selection selection) {
    std::vector<std::string> argv{"/bin/sh", "-c", "/usr/bin/wl-paste --list-types \"$@\" | tr '\\n' ' '; echo",
                                  "sh"};
    if (selection == Selection::Primary) argv.emplace_back("-p");
    Child list(argv, sway.client_env());
    auto line = list.read_line(kWait);
    list.wait();
    if (!line || line->empty()) return std::nullopt;
    return line;
}

// A clipboard watcher as clipboard managers are: `wl-paste --watch` runs the
// recorder on every change of the clipboard. The recorder prints "hint"
// and the types for a copy offering the password-manager hint, else "plain"
// and the text (which a clipboard manager would keep).
std::unique_ptr<Child> start_watcher(const RealSway& sway) {
    const std::string recorder =
        "types=$(/usr/bin/wl-paste --list-types 2>/dev/null | tr '\\n' ' '); "
        "case \"$types\" in *x-kde-passwordManagerHint*) cat >/dev/null; echo \"hint $types\" ;; "
        "'') cat >/dev/null; echo empty ;; *) echo \"plain $(cat)\" ;; esac";
    return std::make_unique<Child>(std::vector<std::string>{"/usr/bin/wl-paste", "--watch", "/bin/sh", "-c", recorder},
                                   sway.client_env());
}

void expect_served_with_hint(const RealSway& sway, Selection selection, const std::string& text) {
    SCOPED_TRACE(selection == Selection::Primary ? "primary" : "clipboard");
    const std::optional<std::string> types = wl_paste_types(sway, selection);
    ASSERT_TRUE(types.has_value());
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "x-kde-passwordManagerHint"}) {
        EXPECT_NE(types->find(std::string(type) + " "), std::string::npos) << type << " missing from: " << *types;
    }
    std::vector<std::string> hint{"/bin/sh", "-c", "/usr/bin/wl-paste -n -t x-kde-passwordManagerHint \"$@\"; echo",
                                  "sh"};
    if (selection == Selection::Primary) hint.emplace_back("-p");
    Child read_hint(hint, sway.client_env());
    EXPECT_EQ(read_hint.read_line(kWait), "secret");
    read_hint.wait();
    EXPECT_EQ(wl_paste_exact(sway, selection), text);
}

// Every kind of copy quillet serves offers the text types and the hint:
// clipboard mode (both selections) and the retained copy of the paste paths
// (ended by a clear or by its delay). A watcher sees the hint on each of
// them; afterwards quillet leaves nothing in the clipboard, except that a
// copy the user made meanwhile survives.
TEST_F(RealSwayTest, ServedCopiesCarryTheHintAndLeaveTheUsersCopy) {
    const std::string password = "served-pw \u00e4\u20ac";
    auto watcher = start_watcher(*sway);
    // The user's copy stays until the watcher has recorded it.
    std::unique_ptr<Child> user;
    {
        SCOPED_TRACE("clipboard mode");
        SecretBuffer secret;
        secret.append(password);
        std::thread meanwhile([&] {
            for (int i = 0; i < 300 && wl_paste_exact(*sway, Selection::Primary) != password; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            expect_served_with_hint(*sway, Selection::Clipboard, password);
            expect_served_with_hint(*sway, Selection::Primary, password);
        });
        EXPECT_EQ(copy_via_display(secret, std::chrono::seconds(2), DisplayKind::WaylandDisplay,
                                   data_control_owners()),
                  CopyOutcome::Copied);
        EXPECT_TRUE(secret.empty());
        meanwhile.join();
        EXPECT_EQ(wl_paste(*sway, Selection::Clipboard), std::nullopt);
        EXPECT_EQ(wl_paste(*sway, Selection::Primary), std::nullopt);
    }
    {
        SCOPED_TRACE("retained copy, cleared");
        DisplayClipboard clipboard(DisplayKind::WaylandDisplay, std::chrono::seconds(30), data_control_owners());
        ASSERT_EQ(clipboard.copy(bytes_of(password)), CopyOutcome::Copied);
        expect_served_with_hint(*sway, Selection::Clipboard, password);
        clipboard.clear();
        EXPECT_EQ(wl_paste(*sway, Selection::Clipboard), std::nullopt);
        clipboard.expire_all();
    }
    {
        SCOPED_TRACE("retained copy, the user copies meanwhile");
        DisplayClipboard clipboard(DisplayKind::WaylandDisplay, std::chrono::seconds(1), data_control_owners());
        ASSERT_EQ(clipboard.copy(bytes_of(password)), CopyOutcome::Copied);
        expect_served_with_hint(*sway, Selection::Clipboard, password);
        user = user_copy(*sway, Selection::Clipboard, "mine");
        clipboard.expire_all();
        EXPECT_EQ(wl_paste(*sway, Selection::Clipboard), "mine");
    }
    // The watcher's record: quillet's three copies, each with the hint (a
    // wl-paste that also reports changes of the primary selection records
    // the clipboard mode's copy twice), and the user's own, plain. A secret
    // copy without the hint would show as "plain" with the password.
    int hinted = 0;
    bool users_seen = false;
    while (!users_seen) {
        const std::optional<std::string> line = watcher->read_line(kWait);
        ASSERT_TRUE(line.has_value()) << "the watcher saw " << hinted << " hinted copies and not the user's";
        EXPECT_EQ(line->find(password), std::string::npos) << "a secret copy without the hint";
        if (line->starts_with("hint ")) ++hinted;
        users_seen = *line == "plain mine";
    }
    EXPECT_GE(hinted, 3);
}

// A copy served through data-control writes the secret straight from its
// buffer into each reader's pipe: once the serving has ended, no byte run
// of it is left in this process. The reader's copy is read only after the
// scan.
TEST_F(RealSwayTest, NoCopyOfTheSecretStaysAfterAServedCopy) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the memory scan cannot run under AddressSanitizer (terabytes of shadow memory)";
#endif
    // Longer than the typing scan's secret, whose text (read back from the
    // window) may still lie in freed memory: the tail lies beyond it.
    constexpr std::size_t length = 340;
    using testing::MemoryScan;
    const MemoryScan scan(length);
    ASSERT_TRUE(scan.ready());
    const std::string received = sway->runtime_dir() + "/served-copy";
    SecretBuffer secret(length);
    for (std::size_t i = 0; i < length; ++i) secret.push_back(MemoryScan::byte_at(i));
    ASSERT_EQ(scan.occurrences().value_or(std::vector<MemoryScan::Hit>{}).size(), 1u)
        << "the scan finds the secret itself";
    std::unique_ptr<Child> reader;
    std::thread meanwhile([&] {
        for (int i = 0; i < 300 && wl_paste_types(*sway, Selection::Primary) == std::nullopt; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reader = std::make_unique<Child>(
            std::vector<std::string>{"/bin/sh", "-c", "/usr/bin/wl-paste -n > \"$1\"; echo done", "sh", received},
            sway->client_env());
        EXPECT_EQ(reader->read_line(kWait), "done");
    });
    EXPECT_EQ(copy_via_display(secret, std::chrono::seconds(2), DisplayKind::WaylandDisplay, data_control_owners()),
              CopyOutcome::Copied);
    meanwhile.join();
    EXPECT_TRUE(testing::all_zero(secret.bytes()));
    EXPECT_EQ(scan.occurrences(), std::vector<MemoryScan::Hit>{}) << "after the served copy";

    std::string expected;
    for (std::size_t i = 0; i < length; ++i) expected.push_back(static_cast<char>(MemoryScan::byte_at(i)));
    std::ifstream file(received, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == expected) << "the reader got " << got.size() << " bytes, not the secret";
}

// The picker and the error window carry the same application id, the
// picker's, so that one window rule of the compositor matches both.
TEST_F(RealSwayTest, PickerAndErrorWindowCarryTheApplicationId) {
    const std::string store = sway->runtime_dir() + "/empty-store";
    std::filesystem::create_directories(store);
    std::vector<std::string> quillet_env = sway->client_env();
    quillet_env.insert(quillet_env.end(), {"XDG_SESSION_TYPE=wayland", "SWAYSOCK=" + sway->ipc_socket(),
                                           "PASSWORD_STORE_DIR=" + store});
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* title;
    };
    // Sway typing refuses this Sway (1.7) with an error window before any
    // picker; the clipboard mode opens the picker.
    const Case cases[] = {{"picker", {"--clipboard"}, "Pass picker"}, {"error window", {}, "quillet"}};
    for (const auto& c : cases) {
        std::vector<std::string> argv{QUILLET_BINARY};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        Child quillet(argv, quillet_env);
        EXPECT_EQ(sway->app_id_of(c.title, std::chrono::seconds(30)), application_id) << c.what;
    }
}

// quillet itself, started from the focused window with `options` and this
// store, once its picker has the focus; nothing when the picker never takes
// it.
std::unique_ptr<Child> start_quillet(RealSway& sway, const NamedEntriesStore& entries,
                                     const std::vector<std::string>& options) {
    std::vector<std::string> quillet_env = sway.client_env();
    const auto store_env = entries.env();
    quillet_env.insert(quillet_env.end(), store_env.begin(), store_env.end());
    quillet_env.insert(quillet_env.end(), {"XDG_SESSION_TYPE=wayland", "SWAYSOCK=" + sway.ipc_socket()});
    std::vector<std::string> argv{QUILLET_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    auto quillet = std::make_unique<Child>(argv, quillet_env);
    for (int i = 0; i < 300; ++i) {
        if (sway.find_window(application_id, true)) return quillet;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
}

// quillet itself, typing: the window it was started from names an entry,
// which the picker therefore shows first and selected, so that the user's
// Return alone types that entry's password into the window. A browser's
// title names the site, a terminal's the host; the browser's and the
// terminal's own names, and the words every login page has, decide nothing.
TEST_F(RealSwayTest, ReturnAloneTypesTheEntryTheWindowNames) {
    const NamedEntriesStore entries({{"mail/work", "mail-work-pw"},
                                     {"web/github.com/alice", "gh-alice-pw"},
                                     {"web/gitlab.com/alice", "gl-alice-pw"},
                                     {"ssh/db1", "db1-root-pw"},
                                     {"ssh/db2", "db2-root-pw"}});
    ASSERT_TRUE(entries.ok()) << "the GnuPG home and store could not be made";
    struct Case {
        const char* app_id;
        const char* title;
        const char* password;
    };
    const Case cases[] = {
        {"firefox", "Sign in to GitHub \u00b7 GitHub \u2014 Mozilla Firefox", "gh-alice-pw"},
        {"foot", "root@db1: ~ \u2014 ssh db1", "db1-root-pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app_id);
        std::uint64_t con_id = 0;
        auto client = sway->open_client(c.app_id, &con_id, {std::string("--title=") + c.title});
        auto quillet = start_quillet(*sway, entries, {});
        ASSERT_TRUE(quillet) << "the picker did not take the focus";
        sway->press_user_key(kKeyEnter);
        EXPECT_EQ(client->wait_for_text(c.password, std::chrono::seconds(60)), c.password);
        EXPECT_EQ(quillet->wait(), 0);
        EXPECT_EQ(client->settled_text(std::chrono::milliseconds(200)), c.password);
    }
}

// An entry's autotype line, typed by quillet itself: the login form is
// filled and submitted where the line says, characters beyond ASCII
// included. A word the entry cannot fill refuses the autotype in the
// picker, and nothing reaches the form.
TEST_F(RealSwayTest, AutotypeLineFillsAndSubmitsTheForm) {
    const std::string pass = "S\u00ebcr\u20ac t \u4e2d";
    const std::string entry = pass + "\nuser: al\u00efce\nautotype: user :tab pass :enter";
    const NamedEntriesStore entries({{"web/formsite", entry.c_str()},
                                     {"web/brokensite", "pw\nuser: bob\nautotype: user :tab pin :enter"}});
    ASSERT_TRUE(entries.ok()) << "the GnuPG home and store could not be made";

    auto form = sway->open_client("firefox", nullptr, {"two", "--title=Sign in \u2014 formsite"});
    auto quillet = start_quillet(*sway, entries, {"--autotype"});
    ASSERT_TRUE(quillet) << "the picker did not take the focus";
    sway->press_user_key(kKeyEnter);
    EXPECT_EQ(form->wait_for_texts("al\u00efce", pass, kWait), (Texts{"al\u00efce", pass}));
    EXPECT_EQ(quillet->wait(), 0);
    EXPECT_EQ(form->settled_texts(kQuiet), (Texts{"al\u00efce", pass}));
    EXPECT_EQ(form->submits(), 1) << "Return once, after the password";

    auto broken = sway->open_client("firefox", nullptr, {"two", "--title=Sign in \u2014 brokensite"});
    auto refused = start_quillet(*sway, entries, {"--autotype"});
    ASSERT_TRUE(refused) << "the picker did not take the focus";
    sway->press_user_key(kKeyEnter);
    // The picker stays open with its status line, until the user leaves it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(sway->find_window(application_id, true).has_value()) << "the picker closed";
    sway->press_user_key(1);  // Escape
    EXPECT_EQ(refused->wait(), 0);
    EXPECT_EQ(broken->settled_texts(kQuiet), (Texts{"", ""})) << "nothing typed";
    EXPECT_EQ(broken->submits(), 0);
}

// A clipboard history tool, as users run one: it reads every new copy at
// once and prints it on a line of its own. Ready once it has printed the
// user's earlier copy.
std::unique_ptr<Child> clipboard_watcher(const RealSway& sway) {
    auto earlier = user_copy(sway, Selection::Clipboard, "earlier");
    auto watcher = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/wl-paste", "--watch", "/bin/sh", "-c", "cat; echo"},
        sway.client_env());
    std::optional<std::string> line;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (line != "earlier" && std::chrono::steady_clock::now() < deadline) {
        line = watcher->read_line(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(line, "earlier") << "the watcher never saw the clipboard";
    return watcher;
}

// Lines the watcher printed until `text` or for `limit`.
bool watcher_saw(Child& watcher, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (watcher.read_line(std::chrono::milliseconds(200)) == text) return true;
    }
    return false;
}

// A watcher uses up the one read of the login's copy, no window involved:
// either before the copy is seen on offer (the copy then fails) or after
// (the copy reports a read). The tool's end is no sign that a window read
// anything.
TEST_F(RealSwayTest, AClipboardWatcherTakesTheOneRead) {
    auto watcher = clipboard_watcher(*sway);
    OneFetchCopy copy;
    const CopyOutcome copied = copy.copy(bytes_of("login-once"));
    if (copied == CopyOutcome::Copied) {
        EXPECT_TRUE(copy.wait_fetched(std::chrono::milliseconds(5000))) << "read by the watcher, no window";
    }
    EXPECT_TRUE(watcher_saw(*watcher, "login-once", kWait));
    EXPECT_EQ(wl_paste(*sway, Selection::Clipboard), std::nullopt) << "the one read is used up";
}

// With a watcher running and a login form too busy to read its paste at
// once (a page still loading), the password never reaches the form: the
// login may or may not arrive, and the outcome says so. When the watcher
// read the login before its offer was seen, the copy failed and nothing was
// sent.
TEST_F(RealSwayTest, PastedAutotypeWithAClipboardWatcherLeavesThePasswordOut) {
    auto watcher = clipboard_watcher(*sway);
    std::uint64_t con_id = 0;
    auto form = sway->open_client("qtc-busy-form", &con_id, {"two", "--slow-paste=600"});
    auto keyboard = connect_keyboard();
    ASSERT_TRUE(keyboard.has_value());
    OneFetchCopy login_copy;
    AutotypeSequence sequence = login_tab("bob", "hunter2");
    const DeliveryOutcome outcome =
        autotype_paste(*keyboard, login_copy, kWait, std::to_string(con_id), false, sequence);
    EXPECT_TRUE(outcome == DeliveryOutcome::Unverified || outcome == DeliveryOutcome::NotDelivered)
        << static_cast<int>(outcome);
    keyboard.reset();
    EXPECT_TRUE(watcher_saw(*watcher, "bob", kWait));
    const Texts texts = form->settled_texts(std::chrono::milliseconds(1500));
    EXPECT_EQ(texts.first.find("hunter2"), std::string::npos) << texts.first;
    EXPECT_EQ(texts.second, "") << "no Tab, no password";
    EXPECT_FALSE(watcher_saw(*watcher, "hunter2", std::chrono::milliseconds(500)));
    EXPECT_TRUE(sequence.steps.empty());
}

}  // namespace
}  // namespace quillet
