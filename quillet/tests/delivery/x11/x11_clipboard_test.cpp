// The clipboard module on a private Xvfb, read with the real xclip. quillet's
// own selection owner offers the text beside the password-manager hint and
// gives up, when the delay ends, only what no other client has taken; the
// xclip path reads a selection back and clears it only while it still holds
// what quillet copied. Either way a copy the user made meanwhile survives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>

#include "clipboard.hpp"
#include "real_services.hpp"
#include "rig.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using x11_rig::Child;

std::string_view name_of(Selection selection) {
    return selection == Selection::Primary ? "primary" : "clipboard";
}

// What the real `xclip -o` reads (as `target`); nothing when it fails (no
// owner, or the target refused).
std::optional<std::string> read(Selection selection, const std::string& target = {}) {
    const std::string command = "xclip -selection " + std::string(name_of(selection)) +
                                (target.empty() ? "" : " -t '" + target + "'") + " -o 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char chunk[256];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, got);
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.ok()) << "Xvfb did not start";
        setenv("DISPLAY", server_.display().c_str(), 1);
        char pattern[] = "/tmp/qxclip.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        users_.clear();
        fs::remove_all(dir_);
    }

    // A copy of the user's own, served in the foreground by xclip until the
    // test ends.
    void user_copies(Selection selection, const std::string& text) {
        const fs::path file = dir_ / ("user-" + std::to_string(users_.size()));
        std::ofstream(file) << text;
        users_.push_back(std::make_unique<Child>(std::vector<std::string>{
            "xclip", "-quiet", "-selection", std::string(name_of(selection)), "-i", file}));
        for (int i = 0; i < 500 && read(selection) != text; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(read(selection), text);
    }

    static std::span<const std::uint8_t> bytes(std::string_view text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }

    x11_rig::Xvfb server_;
    fs::path dir_;
    std::vector<std::unique_ptr<Child>> users_;
};

constexpr std::string_view password = "correct horse\tbattery staple";

TEST_F(X11ClipboardTest, RetainedCopyExpiresUnlessTheUserCopiedMeanwhile) {
    for (const bool user : {false, true}) {
        SCOPED_TRACE(user ? "the user copies meanwhile" : "untouched");
        DisplayClipboard clipboard(DisplayKind::X11Display, 1s);
        ASSERT_EQ(clipboard.copy(bytes(password)), CopyOutcome::Copied);
        EXPECT_EQ(read(Selection::Clipboard), password);
        if (user) user_copies(Selection::Clipboard, "mine");
        clipboard.expire_all();
        // Cleared means emptied: xclip's clear owns the selection with no text.
        EXPECT_EQ(read(Selection::Clipboard), user ? "mine" : "");
    }
}

TEST_F(X11ClipboardTest, ClipboardModeClearsOnlyTheSelectionsThatStillHoldTheSecret) {
    for (const bool user : {false, true}) {
        SCOPED_TRACE(user ? "the user copies meanwhile" : "untouched");
        SecretBuffer secret;
        secret.append(password);
        std::thread meanwhile([&] {
            if (!user) return;
            // Once both selections are set (the primary one last), during the
            // delay.
            for (int i = 0; i < 500 && read(Selection::Primary) != password; ++i)
                std::this_thread::sleep_for(10ms);
            user_copies(Selection::Clipboard, "mine");
        });
        EXPECT_EQ(copy_via_display(secret, 2s, DisplayKind::X11Display), CopyOutcome::Copied);
        meanwhile.join();
        EXPECT_EQ(read(Selection::Clipboard), user ? "mine" : "");
        EXPECT_EQ(read(Selection::Primary), "");
    }
}

// A retained copy that failed (an xclip that cannot set the selection) put
// nothing there, so nothing is taken out: the user's earlier copy stays.
TEST_F(X11ClipboardTest, FailedCopyLeavesTheUsersClipboard) {
    user_copies(Selection::Clipboard, "mine");
    fs::create_directory(dir_ / "bin");
    const fs::path xclip = dir_ / "bin" / "xclip";
    std::ofstream(xclip) << "#!/bin/sh\n"
                            "case \" $* \" in *\" -o \"*|*\" -i \"*) exec /usr/bin/xclip \"$@\" ;; esac\n"
                            "cat >/dev/null\nexit 1\n";
    fs::permissions(xclip, fs::perms::owner_all);
    const std::string saved_path = std::getenv("PATH");
    setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path).c_str(), 1);
    DisplayClipboard clipboard(DisplayKind::X11Display, 1s);
    SecretBuffer secret;
    secret.append(password);
    EXPECT_EQ(copy_standard_retained(clipboard, secret), CopyOutcome::Failed);
    clipboard.clear();
    clipboard.expire_all();
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(read(Selection::Clipboard), "mine");
}

// What a clipboard manager sees of a copy served by quillet: the text
// types and the hint, whose content is "secret"; the text itself for a
// paste.
void expect_served_with_hint(Selection selection) {
    SCOPED_TRACE(std::string(name_of(selection)));
    const std::optional<std::string> targets = read(selection, "TARGETS");
    ASSERT_TRUE(targets.has_value());
    for (const char* type : {"UTF8_STRING", "STRING", "TEXT", "x-kde-passwordManagerHint"}) {
        EXPECT_NE(targets->find(type), std::string::npos) << type << " missing from: " << *targets;
    }
    EXPECT_EQ(read(selection, "x-kde-passwordManagerHint"), "secret");
    EXPECT_EQ(read(selection, "UTF8_STRING"), password);
    EXPECT_EQ(read(selection), password);
}

// Clipboard mode with quillet's owner: both selections carry the hint while
// served; afterwards quillet owns nothing (no empty copy is left behind for
// a clipboard manager to keep), and a copy the user made meanwhile is theirs.
TEST_F(X11ClipboardTest, ServedCopyCarriesTheHintAndGivesUpOnlyWhatIsStillOurs) {
    for (const bool user : {false, true}) {
        SCOPED_TRACE(user ? "the user copies meanwhile" : "untouched");
        SecretBuffer secret;
        secret.append(password);
        std::thread meanwhile([&] {
            for (int i = 0; i < 500 && read(Selection::Primary) != password; ++i) std::this_thread::sleep_for(10ms);
            expect_served_with_hint(Selection::Clipboard);
            expect_served_with_hint(Selection::Primary);
            if (user) user_copies(Selection::Clipboard, "mine");
        });
        EXPECT_EQ(copy_via_display(secret, 2s, DisplayKind::X11Display, real_selection_owners()), CopyOutcome::Copied);
        EXPECT_TRUE(secret.empty());
        meanwhile.join();
        EXPECT_EQ(read(Selection::Clipboard), user ? std::optional<std::string>("mine") : std::nullopt);
        EXPECT_EQ(read(Selection::Primary), std::nullopt);
        users_.clear();
    }
}

// The retained copy of the paste paths with quillet's owner: cleared at
// once by `clear`, or when its delay ends; a newer copy takes over from an
// older one, whose end then leaves the newer alone.
TEST_F(X11ClipboardTest, ServedRetainedCopyEndsByClearOrExpiry) {
    {
        SCOPED_TRACE("clear");
        DisplayClipboard clipboard(DisplayKind::X11Display, 30s, real_selection_owners());
        ASSERT_EQ(clipboard.copy(bytes(password)), CopyOutcome::Copied);
        expect_served_with_hint(Selection::Clipboard);
        // The serving ends with the clear, not after the 30 s of the delay.
        clipboard.clear();
        EXPECT_EQ(read(Selection::Clipboard), std::nullopt);
        clipboard.expire_all();
    }
    {
        SCOPED_TRACE("a newer copy, then expiry");
        DisplayClipboard clipboard(DisplayKind::X11Display, 1s, real_selection_owners());
        ASSERT_EQ(clipboard.copy(bytes("first")), CopyOutcome::Copied);
        ASSERT_EQ(clipboard.copy(bytes(password)), CopyOutcome::Copied);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(read(Selection::Clipboard), password);
        clipboard.expire_all();
        EXPECT_EQ(read(Selection::Clipboard), std::nullopt);
    }
    {
        SCOPED_TRACE("the user copies meanwhile");
        DisplayClipboard clipboard(DisplayKind::X11Display, 1s, real_selection_owners());
        ASSERT_EQ(clipboard.copy(bytes(password)), CopyOutcome::Copied);
        user_copies(Selection::Clipboard, "mine");
        clipboard.clear();
        clipboard.expire_all();
        EXPECT_EQ(read(Selection::Clipboard), "mine");
    }
}

}  // namespace
}  // namespace quillet
