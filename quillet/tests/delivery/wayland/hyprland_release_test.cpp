// The Hyprland backend against the double of each release family: what
// the focused window reads, whatever the user's keyboards are doing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "hyprland_double.hpp"
#include "hyprland_input.hpp"
#include "test_support.hpp"

namespace quillet {
namespace {

using testing::all_zero;
using testing::bytes_of;
using testing::login_tab;
using testing::CompositorDouble;
using testing::HyprFamily;
using testing::HyprlandDouble;
using testing::HyprWindow;
using testing::PhysicalKeyboard;
using testing::RecordingClipboard;
using testing::ScopedEnv;
using testing::WaylandScript;

constexpr const char* kSignature = "v0_release";

PhysicalKeyboard german() {
    PhysicalKeyboard keyboard;
    keyboard.layout = "de";
    return keyboard;
}

struct ReleaseRig {
    ReleaseRig(HyprFamily family, std::vector<PhysicalKeyboard> keyboards, std::string config_layout = "de")
        : hyprland(std::make_shared<HyprlandDouble>(family, std::move(keyboards), std::move(config_layout))),
          compositor(script(hyprland)),
          socket(socket_dir(compositor.dir()) + "/.socket.sock"),
          env({{"WAYLAND_DISPLAY", "wayland-0"},
               {"XDG_RUNTIME_DIR", compositor.dir()},
               {"XDG_SESSION_TYPE", "wayland"},
               {"HYPRLAND_INSTANCE_SIGNATURE", kSignature}}) {
        compositor.serve_hyprland(
            socket, [h = hyprland](const std::string& request) { return h->reply(request); }, false,
            hyprland->request_wait());
    }
    static WaylandScript script(const std::shared_ptr<HyprlandDouble>& hyprland) {
        WaylandScript s;
        s.seat_name = "Hyprland";
        s.observer = hyprland;
        return s;
    }
    static std::string socket_dir(const std::string& runtime) {
        const std::string dir = runtime + "/hypr/" + kSignature;
        std::filesystem::create_directories(dir);
        return dir;
    }
    // Nothing of the virtual keyboard is left held in the seat.
    void expect_nothing_held(const std::string& what) const {
        EXPECT_TRUE(hyprland->virtual_keys_held().empty()) << what;
        EXPECT_EQ(hyprland->window_modifiers(), 0U) << what;
    }
    std::shared_ptr<HyprlandDouble> hyprland;
    CompositorDouble compositor;
    std::string socket;
    ScopedEnv env;
};

// A virtual keyboard of its own on the captured window's Hyprland.
std::optional<WaylandKeyboard> connect_to(const OriginalWindow& window) {
    return WaylandKeyboard::connect(
        window.pid, [](std::string_view seat) { return seat == "Hyprland"; },
        [address = window.address] { return std::optional<Focus>(Focus{address}); });
}

class HyprlandRelease : public ::testing::TestWithParam<HyprFamily> {};

std::string family_test_name(const ::testing::TestParamInfo<HyprFamily>& info) {
    std::string name = "v" + testing::family_name(info.param);
    for (char& c : name) {
        if (c == '.' || c == '-') c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Families, HyprlandRelease, ::testing::ValuesIn(testing::kHyprFamilies), family_test_name);

// Characters whose keys differ between the US and the German layout, and
// characters beyond ASCII (Latin-1 letters, the euro sign, CJK, an emoji),
// which the keymap of the delivery gets keys for.
const std::string kLayoutSensitive = "yYzZ@#{}[]|~;:'\"<>/?-_=+`\\^&*() äÖüß€ñø 中文 😀";

TEST_P(HyprlandRelease, TypesExactlyWhateverTheKeyboardsLayout) {
    struct Case {
        const char* what;
        std::vector<PhysicalKeyboard> keyboards;
        std::string config_layout;
    };
    PhysicalKeyboard caps_us;
    caps_us.caps_lock = true;
    PhysicalKeyboard caps_de = german();
    caps_de.caps_lock = true;
    PhysicalKeyboard french;
    french.name = "usb-keyboard";
    french.layout = "fr";
    const Case cases[] = {
        {"a US keyboard", {PhysicalKeyboard{}}, "us"},
        {"a German keyboard", {german()}, "de"},
        {"a German and a French keyboard", {german(), french}, "de"},
        {"a US keyboard with Caps Lock on", {caps_us}, "us"},
        {"a German keyboard with Caps Lock on", {caps_de}, "de"},
    };
    for (const Case& c : cases) {
        ReleaseRig rig(GetParam(), c.keyboards, c.config_layout);
        const auto window = OriginalWindow::capture();
        ASSERT_TRUE(window.has_value()) << c.what;
        auto secret = bytes_of(kLayoutSensitive + "passWORD");
        EXPECT_EQ(window->send_after_close(secret), DeliveryOutcome::Delivered) << c.what;
        EXPECT_EQ(rig.hyprland->received_text(), kLayoutSensitive + "passWORD") << c.what;
        EXPECT_TRUE(all_zero(secret)) << c.what;
        rig.expect_nothing_held(c.what);
    }
}

TEST_P(HyprlandRelease, PastesAndAutotypesIntoTheCapturedWindow) {
    struct Case {
        const char* window_class;
        const char* chord;
    };
    for (const Case c : {Case{"firefox", "Ctrl+v"}, Case{"kitty", "Ctrl+Shift+v"}}) {
        ReleaseRig rig(GetParam(), {german()});
        HyprWindow focused;
        focused.window_class = c.window_class;
        rig.hyprland->focus(focused);
        const auto window = OriginalWindow::capture();
        ASSERT_TRUE(window.has_value());
        RecordingClipboard clipboard;
        auto secret = bytes_of("hunter2");
        EXPECT_EQ(window->paste_after_close(secret, clipboard, std::nullopt), DeliveryOutcome::Delivered);
        EXPECT_EQ(rig.hyprland->received_chords(), std::vector<std::string>{c.chord});
        EXPECT_EQ(clipboard.copies, std::vector<std::string>{"hunter2"});
        EXPECT_TRUE(all_zero(secret));
        rig.expect_nothing_held(c.chord);
    }

    ReleaseRig typed(GetParam(), {german()});
    const auto window = OriginalWindow::capture();
    ASSERT_TRUE(window.has_value());
    AutotypeSequence sequence = login_tab("zoe@example.org", "Yz#1");
    EXPECT_EQ(window->autotype_after_close(sequence), DeliveryOutcome::Delivered);
    EXPECT_EQ(typed.hyprland->received_text(), "zoe@example.org\tYz#1");
    EXPECT_TRUE(sequence.steps.empty());
    typed.expect_nothing_held("typed autotype");

    // Pasted autotype offers the login through wl-copy for one read. The
    // double has no data device, so a wl-copy that records its arguments
    // and input and ends at once (a single-use copy then counts as read),
    // and a wl-paste that always finds a selection, stand in for the real
    // ones: the chord reaches the window, and the
    // outcome is unverified, since that read cannot be told from a
    // clipboard manager's.
    ReleaseRig pasted(GetParam(), {german()});
    const auto target = OriginalWindow::capture();
    ASSERT_TRUE(target.has_value());
    const std::string tools = pasted.compositor.dir() + "/bin";
    std::filesystem::create_directories(tools);
    const std::string calls = tools + "/wl-copy.log";
    {
        std::ofstream tool(tools + "/wl-copy");
        tool << "#!/bin/sh\nprintf '%s [%s]\\n' \"$*\" \"$(cat)\" >>" << calls << "\n";
    }
    std::ofstream(tools + "/wl-paste") << "#!/bin/sh\nexit 0\n";
    for (const char* tool : {"/wl-copy", "/wl-paste"}) {
        std::filesystem::permissions(tools + tool, std::filesystem::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    ScopedEnv with_tool({{"PATH", tools + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
    RecordingClipboard clipboard;
    AutotypeSequence sequence2 = login_tab("zoe", "Yz#1");
    auto password2 = bytes_of("Yz#1");
    EXPECT_EQ(target->autotype_paste_after_close(sequence2, password2, clipboard, std::nullopt),
              DeliveryOutcome::Unverified);
    EXPECT_EQ(pasted.hyprland->received_chords(), std::vector<std::string>{"Ctrl+v"});
    EXPECT_TRUE(pasted.hyprland->received_text().empty());
    std::ifstream log(calls);
    const std::string recorded((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(recorded.find("--paste-once -n [zoe]"), std::string::npos) << recorded;
    EXPECT_EQ(recorded.find("Yz#1"), std::string::npos) << "the password is never copied: " << recorded;
    EXPECT_TRUE(sequence2.steps.empty() && all_zero(password2));
    pasted.expect_nothing_held("pasted autotype");
}

TEST_P(HyprlandRelease, AnotherWindowStopsTheDelivery) {
    HyprWindow other;
    other.address = "0x55d0a1b2c3e0";
    {
        ReleaseRig rig(GetParam(), {german()});
        const auto window = OriginalWindow::capture();
        ASSERT_TRUE(window.has_value());
        rig.hyprland->focus_after(3, other);
        auto secret = bytes_of("yzyzyz");
        EXPECT_EQ(window->send_after_close(secret), DeliveryOutcome::Unverified);
        EXPECT_EQ(rig.hyprland->received_text(), "yzy");
        rig.expect_nothing_held("focus moved mid-typing");
    }
    {
        ReleaseRig rig(GetParam(), {german()});
        const auto window = OriginalWindow::capture();
        ASSERT_TRUE(window.has_value());
        rig.hyprland->focus(other);
        auto secret = bytes_of("yz");
        EXPECT_EQ(window->send_after_close(secret), DeliveryOutcome::NotDelivered);
        RecordingClipboard clipboard;
        auto pasted = bytes_of("yz");
        EXPECT_EQ(window->paste_after_close(pasted, clipboard, std::nullopt), DeliveryOutcome::Unverified);
        EXPECT_TRUE(rig.hyprland->received_text().empty());
        EXPECT_TRUE(rig.hyprland->received_chords().empty());
    }
    {
        // No window at all: the reply is exactly "{}".
        ReleaseRig rig(GetParam(), {german()});
        rig.hyprland->focus(std::nullopt);
        EXPECT_EQ(rig.hyprland->reply("j/activewindow"), "{}");
        EXPECT_FALSE(OriginalWindow::capture().has_value());
    }
}

// The device list as each family writes it: the bare `none` of a keyboard
// without an active layout (0.51 on) does not stop the capture, and the
// virtual keyboard is listed under its family's name with the keymap it
// uploaded, beside the configured layout.
TEST_P(HyprlandRelease, DeviceListOfTheFamily) {
    PhysicalKeyboard odd = german();
    odd.no_active_layout = true;
    ReleaseRig rig(GetParam(), {german(), odd});
    const bool bare_none = GetParam() >= HyprFamily::V0_51;
    EXPECT_EQ(rig.hyprland->reply("j/devices").find("\"active_layout_index\": none") != std::string::npos,
              bare_none);
    const auto window = OriginalWindow::capture();
    ASSERT_TRUE(window.has_value());

    auto keyboard = connect_to(*window);
    ASSERT_TRUE(keyboard.has_value());
    const auto devices =
        nlohmann::json::parse(hyprland_input::bare_none_as_null(rig.hyprland->reply("j/devices")));
    const auto& listed = devices["keyboards"].back();
    std::string name = "cvirtualkeyboard";
    if (GetParam() >= HyprFamily::V0_42) name = "hl-virtual-keyboard";
    if (GetParam() >= HyprFamily::V0_51) name += "-quillet_wayland_tests";
    EXPECT_EQ(listed["name"], name);
    EXPECT_EQ(listed["layout"], "de");
    EXPECT_EQ(listed["active_keymap"], "English (US)");
    EXPECT_EQ(listed.contains("capsLock"), GetParam() >= HyprFamily::V0_45);
}

// Keys that a delivery leaves held would stay held in the seat from 0.51,
// where a destroyed virtual keyboard does not let go of them.
TEST_P(HyprlandRelease, NothingStaysHeldWhenTheKeyboardGoes) {
    ReleaseRig rig(GetParam(), {german()});
    const auto window = OriginalWindow::capture();
    ASSERT_TRUE(window.has_value());
    {
        auto keyboard = connect_to(*window);
        ASSERT_TRUE(keyboard.has_value());
        ASSERT_TRUE(keyboard->key(kKeyLeftCtrl, true));
        ASSERT_TRUE(keyboard->key(kKeyLeftShift, true));
        ASSERT_TRUE(keyboard->key(kKeyV, true));
        EXPECT_FALSE(rig.hyprland->virtual_keys_held().empty());
    }
    rig.expect_nothing_held("keyboard dropped mid-chord");
    // A later key of the user's own keyboard is not changed by them.
    rig.hyprland->physical_key(0, 21, true);  // the German keyboard's z
    EXPECT_EQ(rig.hyprland->received_text().back(), 'z');
}

// From 0.50 a Hyprland that enforces permissions drops a denied virtual
// keyboard's keys without a word: the delivery cannot tell.
TEST_P(HyprlandRelease, DeniedKeyboardTypesNothing) {
    if (GetParam() < HyprFamily::V0_45) GTEST_SKIP() << "permissions came with 0.50";
    ReleaseRig rig(GetParam(), {german()});
    const auto window = OriginalWindow::capture();
    ASSERT_TRUE(window.has_value());
    rig.hyprland->deny_virtual_keyboards();
    auto secret = bytes_of("yz");
    EXPECT_EQ(window->send_after_close(secret), DeliveryOutcome::Delivered);
    EXPECT_TRUE(rig.hyprland->received_text().empty());
}

// From 0.51 a key code that another keyboard holds is not pressed again:
// a key the user still holds swallows the same key of the password.
TEST_P(HyprlandRelease, KeyHeldOnAnotherKeyboard) {
    ReleaseRig rig(GetParam(), {german()});
    const auto window = OriginalWindow::capture();
    ASSERT_TRUE(window.has_value());
    rig.hyprland->physical_key(0, 44, true);  // the German keyboard's y, the US z
    const std::string before = rig.hyprland->received_text();
    auto secret = bytes_of("zaz");
    EXPECT_EQ(window->send_after_close(secret), DeliveryOutcome::Delivered);
    EXPECT_EQ(rig.hyprland->received_text(), before + (GetParam() >= HyprFamily::V0_51 ? "a" : "zaz"));
}

// Hyprland waits 5 ms for the request up to 0.41.1 and 5 s later, and
// reads it in 1023-byte chunks up to the first short one; quillet writes
// its request at once.
TEST_P(HyprlandRelease, RequestSocketFraming) {
    ReleaseRig rig(GetParam(), {german()});
    const auto slow = [&](std::chrono::milliseconds delay, const std::string& request) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, rig.socket.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        std::this_thread::sleep_for(delay);
        // A Hyprland that stopped waiting has closed the connection.
        static_cast<void>(::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
        std::string reply;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return reply;
    };
    const bool patient = GetParam() >= HyprFamily::V0_42;
    EXPECT_EQ(slow(std::chrono::milliseconds(50), "j/locked").empty(), !patient);
    // A request of two full chunks and a bit is read whole.
    EXPECT_EQ(slow(std::chrono::milliseconds(0), "j/" + std::string(2100, 'x')), "unknown request");
    const auto ipc = hyprland_input::ipc(rig.socket, "j/activewindow");
    ASSERT_TRUE(ipc.has_value());
    EXPECT_NE(ipc->bytes.find("\"address\": \"0x55d0a1b2c3d0\""), std::string::npos);
    // 0.40 has no lock request: its "unknown request" counts as unlocked;
    // a locked session refuses from 0.41.
    rig.hyprland->lock_session();
    EXPECT_EQ(OriginalWindow::capture().has_value(), GetParam() == HyprFamily::V0_40);
}

// Up to 0.41 a configuration reload gives every virtual keyboard the
// configured layout: a reload during typing turns the rest into the German
// layout's characters. From 0.42 the virtual keyboard keeps its keymap.
TEST_P(HyprlandRelease, ReloadDuringTyping) {
    ReleaseRig rig(GetParam(), {german()});
    const auto window = OriginalWindow::capture();
    ASSERT_TRUE(window.has_value());
    rig.hyprland->reload_after(2);
    auto secret = bytes_of("yyyy");
    EXPECT_EQ(window->send_after_close(secret), DeliveryOutcome::Delivered);
    EXPECT_EQ(rig.hyprland->received_text(), GetParam() >= HyprFamily::V0_42 ? "yyyy" : "yyzz");
}

}  // namespace
}  // namespace quillet
