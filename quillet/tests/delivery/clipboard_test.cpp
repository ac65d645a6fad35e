// The clipboard module against recording stand-ins for `wl-copy` and
// `xclip` placed first on PATH: exact command lines, standard input and its
// kind, the missing-tool text, and the generation rule of DisplayClipboard.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard.hpp"
#include "one_fetch_copy.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Each call appends one line: tool name, arguments, what standard input
// and standard output are, and standard input's bytes in hex. "--help"
// prints RECORD_HELP and succeeds; with RECORD_REFUSE_SENSITIVE set,
// "--sensitive" is refused without reading the input, as wl-clipboard 2.1
// does; every other set or clear exits with RECORD_EXIT.
//
// The stand-ins also keep what each selection holds (held-clipboard,
// held-primary) the way the real tools leave it: a set stores its input
// (wl-copy's "-n" dropping one trailing line feed), a clear by xclip leaves
// an empty selection and one by wl-copy none at all, and "xclip -o" or
// "wl-paste" print it, failing when there is none.
constexpr const char* recorder = R"SH(#!/bin/sh
exec 9>>"$RECORD_DIR/lock"
tool=${0##*/}
if [ "$1" = --sensitive ] && [ -n "${RECORD_REFUSE_SENSITIVE-}" ]; then
    flock 9
    printf '%s %s | refused\n' "$tool" "$*" >>"$RECORD_DIR/calls"
    exit 1
fi
case "$(readlink /proc/$$/fd/0)" in pipe:*) in=pipe ;; /dev/null) in=null ;; *) in=other ;; esac
case "$(readlink /proc/$$/fd/1)" in /dev/null) out=null ;; pipe:*) out=pipe ;; *) out=other ;; esac
input="$RECORD_DIR/input.$$"
cat >"$input"
data=$(od -An -tx1 <"$input" | tr -d ' \n')
flock 9
printf '%s %s | in=%s out=%s [%s]\n' "$tool" "$*" "$in" "$out" "$data" >>"$RECORD_DIR/calls"
if [ "$1" = --help ]; then
    rm -f "$input"
    printf '%s\n' "${RECORD_HELP-}"
    exit 0
fi
selection=clipboard
case " $* " in *" -p "*|*" primary "*) selection=primary ;; esac
held="$RECORD_DIR/held-$selection"
case "$tool $*" in
wl-paste*|*" -o")
    rm -f "$input"
    [ -f "$held" ] || exit 1
    cat "$held"
    exit 0
    ;;
*--clear*)
    rm -f "$input" "$held"
    ;;
*)
    if [ "$tool" = wl-copy ] && [ "$(tail -c 1 "$input" | od -An -tx1 | tr -d ' ')" = 0a ]; then
        truncate -s -1 "$input"
    fi
    if [ "${RECORD_EXIT:-0}" = 0 ]; then mv "$input" "$held"; else rm -f "$input"; fi
    ;;
esac
exit "${RECORD_EXIT:-0}"
)SH";

class ClipboardToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qclip.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directory(dir / "bin");
        const fs::path tool = dir / "bin" / "wl-copy";
        std::ofstream(tool) << recorder;
        fs::permissions(tool, fs::perms::owner_all);
        fs::create_symlink(tool, dir / "bin" / "xclip");
        fs::create_symlink(tool, dir / "bin" / "wl-paste");
        saved_path = std::getenv("PATH");
        setenv("PATH", ((dir / "bin").string() + ":" + saved_path).c_str(), 1);
        setenv("RECORD_DIR", dir.c_str(), 1);
        unsetenv("RECORD_EXIT");
        unsetenv("RECORD_HELP");
        unsetenv("RECORD_REFUSE_SENSITIVE");
    }

    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        fs::remove_all(dir);
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(dir / "calls");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // What the stand-ins' selection holds; nothing when it has no owner.
    std::optional<std::string> held(Selection selection) const {
        std::ifstream in(dir / (selection == Selection::Primary ? "held-primary" : "held-clipboard"));
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A copy of the user's own, made while quillet's copy is retained.
    void user_copies(Selection selection, const std::string& text) const {
        std::ofstream(dir / (selection == Selection::Primary ? "held-primary" : "held-clipboard")) << text;
    }

    static std::span<const std::uint8_t> bytes(std::string_view text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }

    fs::path dir;
    std::string saved_path;
};

using V = std::vector<std::string>;

TEST_F(ClipboardToolsTest, SetAndClearCommandLines) {
    EXPECT_EQ(set_for_display(DisplayKind::WaylandDisplay, bytes("s3cr<t"), Selection::Clipboard), CopyOutcome::Copied);
    EXPECT_EQ(set_for_display(DisplayKind::WaylandDisplay, bytes("s3cr<t"), Selection::Primary), CopyOutcome::Copied);
    EXPECT_EQ(set_for_display(DisplayKind::X11Display, bytes("ab"), Selection::Clipboard), CopyOutcome::Copied);
    EXPECT_EQ(set_for_display(DisplayKind::X11Display, bytes("ab"), Selection::Primary), CopyOutcome::Copied);
    clear_for_display(DisplayKind::WaylandDisplay, Selection::Clipboard);
    clear_for_display(DisplayKind::WaylandDisplay, Selection::Primary);
    clear_for_display(DisplayKind::X11Display, Selection::Clipboard);
    clear_for_display(DisplayKind::X11Display, Selection::Primary);
    EXPECT_EQ(calls(), (V{
                           "wl-copy --sensitive -n | in=pipe out=null [733363723c74]",
                           "wl-copy --sensitive -n -p | in=pipe out=null [733363723c74]",
                           "xclip -selection clipboard | in=pipe out=null [6162]",
                           "xclip -selection primary | in=pipe out=null [6162]",
                           "wl-copy --clear | in=null out=null []",
                           "wl-copy --clear -p | in=null out=null []",
                           "xclip -selection clipboard -i | in=null out=null []",
                           "xclip -selection primary -i | in=null out=null []",
                       }));
}

TEST_F(ClipboardToolsTest, UnsuccessfulExitIsAFailure) {
    setenv("RECORD_EXIT", "1", 1);
    EXPECT_EQ(set_for_display(DisplayKind::WaylandDisplay, bytes("x"), Selection::Clipboard), CopyOutcome::Failed);
    EXPECT_EQ(set_for_display(DisplayKind::X11Display, bytes("x"), Selection::Primary), CopyOutcome::Failed);
    // The help text lists no options: unknown, so no retry.
    EXPECT_EQ(calls(), (V{
                           "wl-copy --sensitive -n | in=pipe out=null [78]",
                           "wl-copy --help | in=null out=pipe []",
                           "xclip -selection primary | in=pipe out=null [78]",
                       }));
}

// wl-clipboard before 2.2 (Debian 12 ships 2.1) has no "--sensitive": such
// a wl-copy, recognised by its help text, gets the same line without it.
TEST_F(ClipboardToolsTest, WlCopyWithoutSensitiveCopiesWithoutIt) {
    constexpr const char* old_help = "Options:\n\t-n, --trim-newline\tDo not copy the trailing newline character.";
    constexpr const char* new_help =
        "Options:\n\t-n, --trim-newline\tDo not copy the trailing newline character.\n\t--sensitive\tHint that "
        "the data is sensitive.";
    struct Case {
        const char* what;
        bool refuses_sensitive;
        const char* help;
        bool fails;  // every call but --help exits 1
        bool failure;
        V calls;
    };
    const std::vector<Case> cases{
        {"old wl-copy", true, old_help, false, false,
         {"wl-copy --sensitive -n -p | refused", "wl-copy --help | in=null out=pipe []",
          "wl-copy -n -p | in=pipe out=null [7077]"}},
        {"old wl-copy failing anyway", true, old_help, true, true,
         {"wl-copy --sensitive -n -p | refused", "wl-copy --help | in=null out=pipe []",
          "wl-copy -n -p | in=pipe out=null [7077]"}},
        {"new wl-copy failing", false, new_help, true, true,
         {"wl-copy --sensitive -n -p | in=pipe out=null [7077]", "wl-copy --help | in=null out=pipe []"}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir / "calls");
        setenv("RECORD_HELP", c.help, 1);
        if (c.refuses_sensitive) {
            setenv("RECORD_REFUSE_SENSITIVE", "1", 1);
        } else {
            unsetenv("RECORD_REFUSE_SENSITIVE");
        }
        setenv("RECORD_EXIT", c.fails ? "1" : "0", 1);
        EXPECT_EQ(set_for_display(DisplayKind::WaylandDisplay, bytes("pw"), Selection::Primary) == CopyOutcome::Failed,
                  c.failure)
            << c.what;
        EXPECT_EQ(calls(), c.calls) << c.what;
    }
}

TEST_F(ClipboardToolsTest, ToolThatDoesNotReadItsInputIsAFailureNotACrash) {
    const fs::path tool = dir / "bin" / "wl-copy";
    fs::remove(tool);
    std::ofstream(tool) << "#!/bin/sh\nexec 0<&-\nsleep 0.2\nexit 0\n";
    fs::permissions(tool, fs::perms::owner_all);
    const std::string big(1 << 20, 'x');
    EXPECT_EQ(set_for_display(DisplayKind::WaylandDisplay, bytes(big), Selection::Clipboard), CopyOutcome::Failed);
}

// The login's single-use copy runs `wl-copy --clear` and `wl-paste
// --list-types` to their ends; either hanging must not stall the delivery.
// Each run is bounded by what is left of the copy's time limit: the hung
// tool is killed and reaped and the copy fails.
TEST_F(ClipboardToolsTest, OneFetchCopyEndsAHungToolAndFails) {
    for (const char* hung : {"clear", "list-types"}) {
        SCOPED_TRACE(hung);
        for (const char* name : {"wl-copy", "wl-paste"}) {
            const fs::path tool = dir / "bin" / name;
            fs::remove(tool);
            // The hung call notes its process ID, then sleeps far past the
            // limit; a serving wl-copy reads its input and stays.
            const std::string script =
                std::string("#!/bin/sh\ncase \"$*\" in *--") + hung +
                "*) echo $$ > \"$RECORD_DIR/hung\"; exec sleep 3600;; esac\n"
                "case \"$*\" in *--foreground*) cat >/dev/null; exec sleep 3600;; esac\n"
                "exit 0\n";
            std::ofstream(tool) << script;
            fs::permissions(tool, fs::perms::owner_all);
        }
        fs::remove(dir / "hung");
        OneFetchCopy copy;
        EXPECT_EQ(copy.copy(bytes("login")), CopyOutcome::Failed);
        std::ifstream noted(dir / "hung");
        pid_t pid = 0;
        ASSERT_TRUE(noted >> pid) << "the hung tool never ran";
        EXPECT_EQ(::kill(pid, 0), -1) << "the hung tool was left running";
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST_F(ClipboardToolsTest, MissingWlCopyIsReportedOncePerAttempt) {
    setenv("PATH", "/nonexistent", 1);
    ::testing::internal::CaptureStderr();
    SecretBuffer secret;
    secret.append("pw");
    EXPECT_EQ(copy_via_display(secret, seconds{0}, DisplayKind::WaylandDisplay), CopyOutcome::Failed);
    const std::string line =
        "quillet: wl-copy not found (No such file or directory (os error 2)); install wl-clipboard for clipboard "
        "mode\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
    EXPECT_EQ(secret.size(), 0U);

    // xclip failing to start is silent.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(set_for_display(DisplayKind::X11Display, bytes("pw"), Selection::Clipboard), CopyOutcome::Failed);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ClipboardToolsTest, CopyViaDisplaySetsBothWipesWaitsAndClearsBoth) {
    SecretBuffer secret;
    secret.append("hunter2");
    const std::uint8_t* data = secret.data();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(copy_via_display(secret, seconds{1}, DisplayKind::X11Display), CopyOutcome::Copied);
    EXPECT_GE(std::chrono::steady_clock::now() - start, seconds{1});
    EXPECT_EQ(secret.size(), 0U);
    EXPECT_EQ(data[0], 0);
    // Each selection is read back before it is cleared.
    EXPECT_EQ(calls(), (V{
                           "xclip -selection clipboard | in=pipe out=null [68756e74657232]",
                           "xclip -selection primary | in=pipe out=null [68756e74657232]",
                           "xclip -selection clipboard -o | in=null out=pipe []",
                           "xclip -selection clipboard -i | in=null out=null []",
                           "xclip -selection primary -o | in=null out=pipe []",
                           "xclip -selection primary -i | in=null out=null []",
                       }));
    EXPECT_EQ(held(Selection::Clipboard), "");
    EXPECT_EQ(held(Selection::Primary), "");
}

// The user copies something of their own while quillet's copy waits for its
// delay: whatever the style of the copy and the display, the user's copy
// stays, and a selection still holding quillet's copy is cleared.
TEST_F(ClipboardToolsTest, OnlyWhatQuilletPutThereIsCleared) {
    struct Case {
        const char* what;
        DisplayKind display;
        bool clipboard_mode;  // copy_via_display; otherwise a retained copy
        bool user_copies;
    };
    const std::vector<Case> cases{
        {"X11 retained copy, untouched", DisplayKind::X11Display, false, false},
        {"X11 retained copy, user copied", DisplayKind::X11Display, false, true},
        {"Wayland retained copy, untouched", DisplayKind::WaylandDisplay, false, false},
        {"Wayland retained copy, user copied", DisplayKind::WaylandDisplay, false, true},
        {"X11 clipboard mode, untouched", DisplayKind::X11Display, true, false},
        {"X11 clipboard mode, user copied", DisplayKind::X11Display, true, true},
        {"Wayland clipboard mode, untouched", DisplayKind::WaylandDisplay, true, false},
        {"Wayland clipboard mode, user copied", DisplayKind::WaylandDisplay, true, true},
    };
    // Emptied by xclip, without owner after wl-copy --clear.
    const auto cleared = [](DisplayKind display) {
        return display == DisplayKind::X11Display ? std::optional<std::string>("") : std::nullopt;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir / "held-clipboard");
        fs::remove(dir / "held-primary");
        // A whole entry: its last line feed does not survive wl-copy's "-n",
        // and the read-back must still recognise the copy.
        SecretBuffer secret;
        secret.append("pw\nuser: me\n");
        if (c.clipboard_mode) {
            std::thread user([&] {
                if (!c.user_copies) return;
                // Once both selections are set (the primary one last), during
                // the delay.
                while (!held(Selection::Primary)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                user_copies(Selection::Clipboard, "mine");
            });
            EXPECT_EQ(copy_via_display(secret, seconds{1}, c.display), CopyOutcome::Copied);
            user.join();
            EXPECT_EQ(held(Selection::Primary), cleared(c.display));
        } else {
            DisplayClipboard clipboard(c.display, seconds{1});
            EXPECT_EQ(copy_standard_retained(clipboard, secret), CopyOutcome::Copied);
            if (c.user_copies) user_copies(Selection::Clipboard, "mine");
            clipboard.expire_all();
        }
        EXPECT_EQ(held(Selection::Clipboard),
                  c.user_copies ? std::optional<std::string>("mine") : cleared(c.display));
    }
}

TEST_F(ClipboardToolsTest, OnlyTheNewestRetainedCopyExpires) {
    DisplayClipboard clipboard(DisplayKind::WaylandDisplay, seconds{1});
    EXPECT_EQ(clipboard.copy(bytes("one")), CopyOutcome::Copied);
    EXPECT_EQ(clipboard.copy(bytes("two")), CopyOutcome::Copied);
    clipboard.expire_all();
    EXPECT_EQ(calls(), (V{
                           "wl-copy --sensitive -n | in=pipe out=null [6f6e65]",
                           "wl-copy --sensitive -n | in=pipe out=null [74776f]",
                           "wl-paste -n | in=null out=pipe []",
                           "wl-copy --clear | in=null out=null []",
                       }));
}

TEST_F(ClipboardToolsTest, ClearCancelsEveryPendingExpiry) {
    {
        DisplayClipboard clipboard(DisplayKind::X11Display, seconds{1});
        EXPECT_EQ(clipboard.copy(bytes("one")), CopyOutcome::Copied);
        EXPECT_EQ(clipboard.copy(bytes("two")), CopyOutcome::Copied);
        clipboard.clear();
        clipboard.expire_all();  // nothing held any more: returns at once
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(calls(), (V{
                           "xclip -selection clipboard | in=pipe out=null [6f6e65]",
                           "xclip -selection clipboard | in=pipe out=null [74776f]",
                           "xclip -selection clipboard -o | in=null out=pipe []",
                           "xclip -selection clipboard -i | in=null out=null []",
                       }));
}

// A clear right after a copy also leaves a copy of the user's alone, and a
// second clear has nothing of quillet's left to take out.
TEST_F(ClipboardToolsTest, ClearTakesOutOnlyTheNewestCopyOnce) {
    DisplayClipboard clipboard(DisplayKind::WaylandDisplay, seconds{1});
    EXPECT_EQ(clipboard.copy(bytes("pw")), CopyOutcome::Copied);
    user_copies(Selection::Clipboard, "mine");
    clipboard.clear();
    clipboard.clear();
    EXPECT_EQ(held(Selection::Clipboard), "mine");
    EXPECT_EQ(calls(), (V{
                           "wl-copy --sensitive -n | in=pipe out=null [7077]",
                           "wl-paste -n | in=null out=pipe []",
                       }));
}

TEST_F(ClipboardToolsTest, FailedRetainedCopyStartsNoTimerAndClearsNothing) {
    user_copies(Selection::Clipboard, "mine");
    setenv("RECORD_EXIT", "1", 1);
    // A started timer would hold expire_all for the whole retention: far
    // longer than three tool runs take even on a loaded machine.
    DisplayClipboard clipboard(DisplayKind::WaylandDisplay, seconds{600});
    SecretBuffer secret;
    secret.append("pw");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(copy_standard_retained(clipboard, secret), CopyOutcome::Failed);
    clipboard.expire_all();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds{300});
    EXPECT_EQ(secret.size(), 0U);
    // quillet put nothing there, so it takes nothing out: the user's copy
    // stays.
    EXPECT_EQ(calls(), (V{
                           "wl-copy --sensitive -n | in=pipe out=null [7077]",
                           "wl-copy --help | in=null out=pipe []",
                       }));
    EXPECT_EQ(held(Selection::Clipboard), "mine");
}

// When the selection cannot be read back (here its owner never answers), the
// secret may still be there: clearing it wins over keeping a copy of the
// user's.
TEST_F(ClipboardToolsTest, SelectionThatCannotBeReadBackIsCleared) {
    const fs::path paste = dir / "bin" / "wl-paste";
    fs::remove(paste);
    std::ofstream(paste) << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(paste, fs::perms::owner_all);
    DisplayClipboard clipboard(DisplayKind::WaylandDisplay, seconds{1});
    EXPECT_EQ(clipboard.copy(bytes("pw")), CopyOutcome::Copied);
    const auto start = std::chrono::steady_clock::now();
    clipboard.expire_all();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds{10}) << "the read-back has a time limit";
    EXPECT_EQ(held(Selection::Clipboard), std::nullopt);
    EXPECT_EQ(calls().back(), "wl-copy --clear | in=null out=null []");
}

TEST(DisplayKindTest, FromTheEnvironment) {
    struct Row {
        const char* session;
        const char* wayland;
        const char* display;
        DisplayKind kind;
    };
    const std::vector<Row> rows{
        {nullptr, "wayland-1", nullptr, DisplayKind::WaylandDisplay},
        {nullptr, nullptr, ":0", DisplayKind::X11Display},
        {nullptr, "wayland-1", ":0", DisplayKind::UnknownDisplay},
        {nullptr, nullptr, nullptr, DisplayKind::UnknownDisplay},
        {"wayland", "", ":0", DisplayKind::WaylandDisplay},
        {"wayland", nullptr, ":0", DisplayKind::UnknownDisplay},
        {"x11", "wayland-1", "", DisplayKind::X11Display},
        {"x11", "wayland-1", nullptr, DisplayKind::UnknownDisplay},
        {"X11", nullptr, ":0", DisplayKind::UnknownDisplay},
        {"tty", "wayland-1", nullptr, DisplayKind::UnknownDisplay},
        {"\xff", "wayland-1", nullptr, DisplayKind::WaylandDisplay},  // not text: counts as unset
    };
    for (const Row& row : rows) {
        auto put = [](const char* name, const char* value) {
            if (value == nullptr) {
                unsetenv(name);
            } else {
                setenv(name, value, 1);
            }
        };
        put("XDG_SESSION_TYPE", row.session);
        put("WAYLAND_DISPLAY", row.wayland);
        put("DISPLAY", row.display);
        EXPECT_EQ(display_kind(), row.kind) << (row.session ? row.session : "(unset)") << " "
                                            << (row.wayland ? row.wayland : "(unset)") << " "
                                            << (row.display ? row.display : "(unset)");
    }
}

}  // namespace
}  // namespace quillet
