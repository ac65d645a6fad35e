// The clipboard module with the real xclip on a private Xvfb: when a delay
// ends, a selection is read back and cleared only while it still holds what
// quillet copied, so a copy the user made meanwhile survives.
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
#include "rig.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using x11_rig::Child;

std::string_view name_of(Selection selection) {
    return selection == Selection::Primary ? "primary" : "clipboard";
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

    // What the real `xclip -o` reads; nothing when it fails (no owner).
    static std::optional<std::string> read(Selection selection) {
        const std::string command = "xclip -selection " + std::string(name_of(selection)) + " -o 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return std::nullopt;
        std::string text;
        char chunk[256];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, got);
        const int status = pclose(pipe);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return text;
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

}  // namespace
}  // namespace quillet
