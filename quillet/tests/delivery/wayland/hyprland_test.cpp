// The Hyprland backend against the compositor double's request socket and
// Wayland server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <filesystem>

#include "hyprland_input.hpp"
#include "test_support.hpp"

namespace quillet {
namespace {

using nlohmann::json;
using testing::all_zero;
using testing::bytes_of;
using testing::login_tab;
using testing::CompositorDouble;
using testing::FakeHyprland;
using testing::last;
using testing::LogCapture;
using testing::RecordingClipboard;
using testing::ScopedEnv;
using testing::WaylandScript;

// Runs the capture and delivery code end to end against an in-process compositor that answers
// Hyprland requests and records what is typed through Wayland. A test builds a HyprRig, which
// points the environment at the double, captures the active window, changes the fake state as if
// the picker had just closed, then delivers. Delivery captures again and compares, so the change
// has to come between the two calls. Results are read from the outcome, the typed text, the
// clipboard, the log lines and the wiped secret. State changes stay in a rig, so the table tests
// that change it build a fresh one for each case.
const std::string kHypr = "quillet::hyprland_input";
// Letters, digits, an underscore and a dash in one value, so each successful capture through the
// environment also shows that these characters pass the signature check. The Environment test
// covers values that are refused, such as "abc.def" and "abc/def".
constexpr const char* kSignature = "abc_123-XYZ";

// Typed delivery goes ahead only when the seat has this name. A script left at its defaults
// announces "seat0" instead, which SeatMustBeNamedHyprland uses to provoke a refusal.
WaylandScript hyprland_seat() {
    WaylandScript script;
    script.seat_name = "Hyprland";
    return script;
}

// The socket lives where Hyprland puts it: $XDG_RUNTIME_DIR/hypr/SIG/.
struct HyprRig {
    // Starts the double, derives the socket path from its directory, sets the four environment
    // variables that lead capture() to that path, and only then begins to answer requests. A test
    // can therefore call OriginalWindow::capture() as soon as the rig exists.
    explicit HyprRig(WaylandScript script = hyprland_seat())
        : compositor(std::move(script)),
          hyprland(compositor),
          socket(make_socket_dir(compositor.dir()) + "/.socket.sock"),
          env({{"WAYLAND_DISPLAY", "wayland-0"},
               {"XDG_RUNTIME_DIR", compositor.dir()},
               {"XDG_SESSION_TYPE", "wayland"},
               {"HYPRLAND_INSTANCE_SIGNATURE", kSignature}}) {
        // The socket's parent directory must already exist here, since binding a Unix socket does
        // not create it; make_socket_dir did that while the socket member was initialised.
        compositor.serve_hyprland(socket, hyprland.handler());
    }
    // Static because it runs inside the member initialiser list, before the rig is complete, and
    // needs nothing but the runtime directory. It creates both the hypr level and the signature
    // level; a directory that already exists is no error.
    static std::string make_socket_dir(const std::string& runtime) {
        const std::string dir = runtime + "/hypr/" + kSignature;
        std::filesystem::create_directories(dir);
        return dir;
    }
    // Declaration order is initialisation order: hyprland, socket and env all read compositor, so
    // it has to stay first. Destruction runs the other way, so env goes before the server it
    // points to.
    CompositorDouble compositor;
    FakeHyprland hyprland;
    std::string socket;
    ScopedEnv env;
};

// Pins both ends of the accepted reply size. An empty reply counts as no reply, and the largest
// accepted one is 1,048,575 bytes, one short of 1 MiB (1,048,576), which is already refused.
TEST(HyprlandIpc, ReplySizeBounds) {
    HyprRig rig;
    struct Case {
        std::size_t size;
        bool accepted;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{1'048'575, true}, Case{1'048'576, false},
                         Case{3'000'000, false}}) {
        // A raw_ entry replaces the reply for that request name, so the client receives exactly
        // c.size bytes.
        rig.hyprland.update([&](FakeHyprland& h) { h.raw_["j/big"] = std::string(c.size, 'x'); });
        const auto reply = hyprland_input::ipc(rig.socket, "j/big");
        EXPECT_EQ(reply.has_value(), c.accepted) << c.size;
        if (reply) {
            EXPECT_EQ(reply->bytes.size(), c.size);
            // The double answers from within the test process, so the peer's pid is the test's
            // own. The pid checks in the later tests rest on this.
            EXPECT_EQ(reply->pid, ::getpid());
        }
    }
    // Refused sizes count too: five cases give five requests, because the size is judged on the
    // reply after the request has gone out. Both counts are read before the call with the missing
    // path below.
    EXPECT_EQ(rig.compositor.ipc_requests(), std::vector<std::string>(5, "j/big")) << "the request, unframed";
    EXPECT_EQ(rig.compositor.ipc_connections(), 5U) << "one request per connection";
    EXPECT_FALSE(hyprland_input::ipc(rig.compositor.dir() + "/missing", "j/devices").has_value());
}

// Runs through the variables capture() reads and the log line each bad value leaves. One rig
// serves the whole table, which works because the refused cases send no request and a single case
// captures; a second capturing case would lengthen the request list compared below.
TEST(HyprlandCapture, Environment) {
    HyprRig rig;
    const std::string runtime = rig.compositor.dir();
    struct Case {
        // An unset value removes the variable for the case, which differs from an empty string: an
        // unset signature is refused silently, while an empty one is logged as invalid.
        std::optional<std::string> session, signature, runtime_dir;
        bool captured;
        std::optional<std::string> log;
    };
    const Case cases[] = {
        {"x11", kSignature, runtime, false, "capture: not a wayland session"},
        {std::nullopt, kSignature, runtime, false, "capture: not a wayland session"},
        {"wayland", std::nullopt, runtime, false, std::nullopt},
        {"wayland", "", runtime, false, "capture: invalid HYPRLAND_INSTANCE_SIGNATURE"},
        {"wayland", "../abc", runtime, false, "capture: invalid HYPRLAND_INSTANCE_SIGNATURE"},
        {"wayland", "abc/def", runtime, false, "capture: invalid HYPRLAND_INSTANCE_SIGNATURE"},
        {"wayland", "abc.def", runtime, false, "capture: invalid HYPRLAND_INSTANCE_SIGNATURE"},
        {"wayland", kSignature, std::nullopt, false, std::nullopt},
        {"wayland", kSignature, "run/user", false, "capture: XDG_RUNTIME_DIR not absolute"},
        {"wayland", kSignature, runtime, true, "capture: active window address=0x55d0a1b2c3d0 class=firefox"},
    };
    for (const auto& c : cases) {
        // Overrides the rig's own settings for one pass of the loop. WAYLAND_DISPLAY is left as
        // the rig set it.
        const ScopedEnv env({{"XDG_SESSION_TYPE", c.session},
                             {"HYPRLAND_INSTANCE_SIGNATURE", c.signature},
                             {"XDG_RUNTIME_DIR", c.runtime_dir}});
        const LogCapture logs({kHypr});
        const auto window = OriginalWindow::capture();
        EXPECT_EQ(window.has_value(), c.captured) << c.signature.value_or("(unset)");
        if (c.log) {
            EXPECT_EQ(last(logs.of(kHypr)), *c.log);
        } else {
            // Without an expected line the log must be empty, not merely lack a certain message,
            // so adding a log line to one of the silent refusals fails here.
            EXPECT_TRUE(logs.of(kHypr).empty()) << c.signature.value_or("(unset)");
        }
        if (window) {
            EXPECT_EQ(logs.of(kHypr).front(), "capture: socket=" + rig.socket);
            EXPECT_EQ(window->address, "0x55d0a1b2c3d0");
            EXPECT_EQ(window->window_class, "firefox");
            EXPECT_EQ(window->socket_path, rig.socket);
            EXPECT_EQ(window->pid, ::getpid());
            // The order is part of the expectation: keyboards, active window, layer surfaces, lock
            // state. Since the list covers the rig's whole life, it also proves that the refused
            // cases before this one stopped without touching the socket.
            EXPECT_EQ(rig.compositor.ipc_requests(),
                      (std::vector<std::string>{"j/devices", "j/activewindow", "j/layers", "j/locked"}));
            EXPECT_EQ(window->layers,
                      (std::vector<hyprland_input::LayerSurface>{{"0x5a0002", "waybar", 812}}))
                << "the top level's bar, not the background's wallpaper";
        }
    }
}

// Feeds malformed or unusual device and window replies to capture_from, which takes the socket
// path directly and so leaves the environment checks out. At least one keyboard object is
// required, its layout does not matter, and the window address must be 0x followed by hexadecimal
// digits.
TEST(HyprlandCapture, KeyboardsAndActiveWindowChecks) {
    const json german = {{"name", "b"}, {"active_keymap", "German"}};
    struct Case {
        const char* what;
        std::function<void(FakeHyprland&)> change;
        bool captured;
        std::optional<std::string> log;
    };
    const Case cases[] = {
        // The virtual keyboard brings its own keymap: any layout will do.
        {"a German keyboard next to a US one",
         [&](FakeHyprland& h) { h.devices_["keyboards"].push_back(german); }, true,
         "capture: active window address=0x55d0a1b2c3d0 class=firefox"},
        {"a German keyboard alone", [&](FakeHyprland& h) { h.devices_["keyboards"] = json::array({german}); },
         true, "capture: active window address=0x55d0a1b2c3d0 class=firefox"},
        {"a keyboard without an active layout (0.51 writes a bare none)",
         [](FakeHyprland& h) {
             // The bare none makes this reply invalid JSON, yet the capture must succeed.
             // Tolerance ends there: the plain text "ok" in a later case is refused. The quoted
             // "none" beside it is an ordinary string and has to survive whatever is done about
             // the bare one.
             h.raw_["j/devices"] =
                 R"({"mice": [], "keyboards": [{"address": "0x1", "name": "none-kbd", "active_keymap": "none",)"
                 R"( "active_layout_index": none, "main": true}]})";
         },
         true, "capture: active window address=0x55d0a1b2c3d0 class=firefox"},
        {"no keyboards", [](FakeHyprland& h) { h.devices_["keyboards"] = json::array(); }, false,
         "capture: expected at least one keyboard, found []"},
        {"keyboards that are not objects", [](FakeHyprland& h) { h.devices_["keyboards"] = json::array({1, "kbd"}); },
         false, R"(capture: expected at least one keyboard, found [1,"kbd"])"},
        {"keyboards not a list", [](FakeHyprland& h) { h.devices_.erase("keyboards"); }, false, std::nullopt},
        // Within the reply limit, and deep enough to overflow a recursive dump.
        {"keyboards nested 400,000 levels deep",
         [](FakeHyprland& h) {
             // The reply is 14 + 400,000 + 400,000 + 2 = 800,016 bytes, below the 1,048,575 that
             // ipc accepts, so it does reach the parser. The list's one element is an array and
             // not an object, hence the complaint about a missing keyboard, which must be written
             // without printing the nested value.
             h.raw_["j/devices"] =
                 R"({"keyboards":[)" + std::string(400'000, '[') + std::string(400'000, ']') + "]}";
         },
         false, "capture: expected at least one keyboard, found (nested too deeply to show)"},
        {"devices not JSON", [](FakeHyprland& h) { h.raw_["j/devices"] = "ok"; }, false, std::nullopt},
        {"address not hexadecimal", [](FakeHyprland& h) { h.window_["address"] = "0x12g4"; }, false,
         std::nullopt},
        {"address without digits", [](FakeHyprland& h) { h.window_["address"] = "0x"; }, false, std::nullopt},
        {"address without 0x", [](FakeHyprland& h) { h.window_["address"] = "55d0a1"; }, false, std::nullopt},
        {"address not a string", [](FakeHyprland& h) { h.window_["address"] = 1234; }, false, std::nullopt},
        {"no active window", [](FakeHyprland& h) { h.window_ = json::object(); }, false, std::nullopt},
        {"class missing", [](FakeHyprland& h) { h.window_.erase("class"); }, true,
         "capture: active window address=0x55d0a1b2c3d0 class="},
        {"upper-case hexadecimal", [](FakeHyprland& h) { h.window_["address"] = "0xABCdef09"; }, true,
         "capture: active window address=0xABCdef09 class=firefox"},
    };
    for (const auto& c : cases) {
        // A new rig for each case, since the changes overwrite replies and would otherwise carry
        // over into the next one.
        HyprRig rig;
        rig.hyprland.update(c.change);
        const LogCapture logs({kHypr});
        EXPECT_EQ(OriginalWindow::capture_from(rig.socket).has_value(), c.captured) << c.what;
        if (c.log) {
            EXPECT_EQ(last(logs.of(kHypr)), *c.log) << c.what;
        } else {
            EXPECT_TRUE(logs.of(kHypr).empty()) << c.what;
        }
    }
}

// Ties answers to the pid that was seen at capture. A reply from another process is dropped even
// when its content is right, so a different server on the same socket path cannot vouch for the
// window.
TEST(HyprlandCapture, ActiveWindowMustComeFromTheExpectedProcess) {
    HyprRig rig;
    EXPECT_TRUE(hyprland_input::active_window(rig.socket, ::getpid()).has_value());
    EXPECT_FALSE(hyprland_input::active_window(rig.socket, ::getpid() + 1).has_value());
    // The list holds the layer surfaces already present at capture. The default fake has waybar on
    // its top level, so the getter answers only when waybar is listed; with an empty list, as
    // below, it gives nothing.
    const auto getter = hyprland_input::focus_getter(rig.socket, ::getpid(), {{"0x5a0002", "waybar", 812}});
    EXPECT_EQ(getter()->window, "0x55d0a1b2c3d0");
    // Known at capture or not: the bar on the top level could hold the keyboard.
    EXPECT_FALSE(hyprland_input::focus_getter(rig.socket, ::getpid(), {})().has_value());
    // With true as the last argument the double answers as a different process. The path and the
    // replies stay the same, so the existing getter can refuse only because of the pid.
    rig.compositor.serve_hyprland(rig.socket, rig.hyprland.handler(), true);
    EXPECT_FALSE(getter().has_value());
}

// Hyprland 0.40 and 0.41 close a connection without a reply when its
// request did not come within 5 ms; a client slowed down once must not
// take that for a lost window, and two silences in a row still stop it.
TEST(HyprlandCapture, FocusCheckAsksAgainAfterOneMissedAnswer) {
    HyprRig rig;
    // Shared with the handler because the handler stays in the rig, which is declared earlier and
    // so outlives this local; a captured reference would dangle. Atomic, so that the handler can
    // count down while the test sets the value.
    auto silences = std::make_shared<std::atomic<int>>(0);
    rig.compositor.serve_hyprland(rig.socket, [silences, inner = rig.hyprland.handler()](const std::string& request) {
        if (request.find("activewindow") != std::string::npos && silences->load() > 0) {
            --*silences;
            // An empty string stands for a connection closed without a reply. Only active window
            // requests are silenced, so the lock and layer requests of the same check still get
            // their answers.
            return std::string();
        }
        return inner(request);
    });
    const auto getter = hyprland_input::focus_getter(rig.socket, ::getpid(), {{"0x5a0002", "waybar", 812}});
    // Counts active window requests alone, as a check also asks for the lock and the layers. The
    // total runs on through the test: 1 for the first check, 3 after a silence and its retry, 5
    // after two silences, 6 after a check answered at once.
    const auto asked = [&] {
        const auto requests = rig.compositor.ipc_requests();
        return std::ranges::count_if(requests,
                                     [](const std::string& r) { return r.find("activewindow") != std::string::npos; });
    };
    ASSERT_EQ(getter()->window, "0x55d0a1b2c3d0");
    EXPECT_EQ(asked(), 1);

    silences->store(1);
    const auto after_one = getter();
    ASSERT_TRUE(after_one.has_value());
    EXPECT_EQ(after_one->window, "0x55d0a1b2c3d0");
    EXPECT_EQ(asked(), 3);

    silences->store(2);
    // Both silences are used up by this one check, the first try and its single retry, so there is
    // no third attempt that would have been answered.
    EXPECT_FALSE(getter().has_value());
    EXPECT_EQ(asked(), 5);

    // Another window is an answer: it stops the typing and is not asked twice.
    silences->store(0);
    rig.hyprland.active("0x77");
    // The getter hands back the new window and does not fail; comparing it with the captured
    // address is left to the caller.
    EXPECT_EQ(getter()->window, "0x77");
    EXPECT_EQ(asked(), 6);
}

// "j/layers" as Hyprland's request socket writes it (its own text layout),
// with a second monitor whose overlay level holds a launcher.
constexpr const char* kLayersInHyprlandsLayout = R"({
"HEADLESS-1": {
    "levels": {

        "0": [
                {
                    "address": "0x5a0001",
                    "x": 0,
                    "y": 0,
                    "w": 1280,
                    "h": 720,
                    "namespace": "hyprpaper",
                    "pid": 811
                }
        ],
        "1": [
],
        "2": [
                {
                    "address": "0x5a0002",
                    "x": 0,
                    "y": 0,
                    "w": 1280,
                    "h": 30,
                    "namespace": "waybar",
                    "pid": 812
                }
        ],
        "3": [
]
    }
},
"HEADLESS-2": {
    "levels": {

        "0": [
],
        "1": [
],
        "2": [
],
        "3": [
                {
                    "address": "0x5a00f0",
                    "x": 440,
                    "y": 200,
                    "w": 400,
                    "h": 320,
                    "namespace": "rofi",
                    "pid": 900
                }
        ]
    }
}
}
)";

// Reads surfaces from levels 2 and 3 of both monitors and skips level 0, so hyprpaper is left out
// while waybar and rofi are returned. The text is served raw to keep Hyprland's spacing and its
// empty lists in the parse.
TEST(HyprlandLayers, TopAndOverlayLevelsOfEveryMonitor) {
    HyprRig rig;
    rig.hyprland.update([](FakeHyprland& h) { h.raw_["j/layers"] = kLayersInHyprlandsLayout; });
    const auto layers = hyprland_input::keyboard_layers(rig.socket, ::getpid());
    ASSERT_TRUE(layers.has_value());
    EXPECT_EQ(*layers, (std::vector<hyprland_input::LayerSurface>{{"0x5a0002", "waybar", 812},
                                                                  {"0x5a00f0", "rofi", 900}}));
    EXPECT_FALSE(hyprland_input::keyboard_layers(rig.socket, ::getpid() + 1).has_value());
    EXPECT_EQ(hyprland_input::session_locked(rig.socket, ::getpid()), false);
    // Gives a reason when a surface is missing from the known list, and nothing when all are
    // known. With only waybar known, rofi is named; with both known, as in the last check, the
    // keyboard is not considered elsewhere.
    EXPECT_EQ(hyprland_input::keyboard_elsewhere(rig.socket, ::getpid(), {{"0x5a0002", "waybar", 812}}),
              "layer surface 0x5a00f0 (rofi) may hold the keyboard");
    EXPECT_EQ(hyprland_input::keyboard_elsewhere(rig.socket, ::getpid(), *layers), std::nullopt);
}

// Nothing on Hyprland's request socket says which surface has the keyboard:
// a capture needs the session unlocked and every layer surface known.
TEST(HyprlandCapture, RefusedWhileTheKeyboardMayBeElsewhere) {
    // Each log value is the tail of one message that reports layers and lock separately. An answer
    // that cannot be read is "unknown" and refuses the capture just as a lock does. One surface
    // without a pid makes the whole layer list unknown; it is not skipped.
    struct Case {
        const char* what;
        std::function<void(FakeHyprland&)> change;
        const char* log;
    };
    const Case cases[] = {
        {"the session is locked", [](FakeHyprland& h) { h.locked_ = true; }, "(layers known, lock on)"},
        {"a lock state that is not Hyprland's", [](FakeHyprland& h) { h.raw_["j/locked"] = "locked: maybe"; },
         "(layers known, lock unknown)"},
        {"layers not answered", [](FakeHyprland& h) { h.raw_["j/layers"] = "unknown request"; },
         "(layers unknown, lock off)"},
        {"a monitor without levels", [](FakeHyprland& h) { h.layers_["HEADLESS-1"].erase("levels"); },
         "(layers unknown, lock off)"},
        {"a top-level surface without its pid",
         [](FakeHyprland& h) { h.layers_["HEADLESS-1"]["levels"]["2"][0].erase("pid"); },
         "(layers unknown, lock off)"},
    };
    for (const auto& c : cases) {
        HyprRig rig;
        rig.hyprland.update(c.change);
        const LogCapture logs({kHypr});
        EXPECT_FALSE(OriginalWindow::capture_from(rig.socket).has_value()) << c.what;
        EXPECT_EQ(last(logs.of(kHypr)), std::string("capture: the keyboard may be held elsewhere ") + c.log)
            << c.what;
    }
}

// A layer surface that appears after the capture on the top or overlay
// level (a launcher, an on-screen keyboard), or a session lock, may hold the
// keyboard while "activewindow" still names the window underneath: typing
// stops, pasting falls back to the clipboard.
TEST(HyprlandDelivery, RefusedWhileTheKeyboardMayBeElsewhere) {
    // Its address is not among the surfaces present at capture, which is what makes it suspicious;
    // waybar, there from the start, does not stop anything.
    const auto launcher = FakeHyprland::layer("0x5a00f0", "rofi", 900);
    struct Case {
        const char* what;
        std::function<void(FakeHyprland&)> change;
        // Typing and pasting get separate expectations for the same change. Typing is Unverified
        // once characters have gone out and NotDelivered when none have. A paste that is refused
        // is Unverified, because the secret is then left on the clipboard.
        DeliveryOutcome typed_outcome;
        std::string typed;
        const char* log;  // nullptr: none expected
        DeliveryOutcome pasted_outcome;
    };
    // The number given to layer_after and lock_after is how many typed characters pass before the
    // change. With 3, "abc" arrives and the check before "d" stops it; with 0 the change is in
    // place before the first key. A paste types no characters, so the cases with 2 or 3 still
    // deliver.
    const Case cases[] = {
        {"a launcher opens on the overlay level after three characters",
         [&](FakeHyprland& h) { h.layer_after(3, "3", launcher); }, DeliveryOutcome::Unverified, "abc",
         "focus: layer surface 0x5a00f0 (rofi) may hold the keyboard", DeliveryOutcome::Delivered},
        {"the session locks after two characters", [](FakeHyprland& h) { h.lock_after(2); },
         DeliveryOutcome::Unverified, "ab", "focus: the session is locked", DeliveryOutcome::Delivered},
        {"a launcher opened while the picker was closing",
         [&](FakeHyprland& h) { h.layer_after(0, "3", launcher); }, DeliveryOutcome::NotDelivered, "",
         "a layer surface may hold the keyboard", DeliveryOutcome::Unverified},
        {"a surface on the top level too", [&](FakeHyprland& h) { h.layer_after(0, "2", launcher); },
         DeliveryOutcome::NotDelivered, "", "a layer surface may hold the keyboard",
         DeliveryOutcome::Unverified},
        {"a locked session when the picker closed", [](FakeHyprland& h) { h.lock_after(0); },
         DeliveryOutcome::NotDelivered, "", nullptr, DeliveryOutcome::Unverified},
        {"a surface on the bottom level cannot take the keyboard",
         [&](FakeHyprland& h) { h.layer_after(0, "1", launcher); }, DeliveryOutcome::Delivered, "abcdef",
         nullptr, DeliveryOutcome::Delivered},
    };
    for (const auto& c : cases) {
        {
            HyprRig rig;
            // Captured while the keyboard is still free. Applying the change first would make the
            // capture itself fail, and the delivery would not be tested.
            const auto window = OriginalWindow::capture();
            ASSERT_TRUE(window.has_value());
            c.change(rig.hyprland);
            const LogCapture logs({kHypr});
            auto secret = bytes_of("abcdef");
            EXPECT_EQ(window->send_after_close(secret), c.typed_outcome) << c.what;
            EXPECT_EQ(rig.compositor.typed_text(), c.typed) << c.what;
            EXPECT_TRUE(all_zero(secret)) << c.what;
            if (c.log != nullptr) {
                const auto lines = logs.of(kHypr);
                // Searches all lines because the refusal is followed by others, such as the result
                // line, and compares only the end because some messages have text in front.
                const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                    return line.ends_with(c.log);
                });
                EXPECT_TRUE(logged) << c.what;
            }
        }
        {
            // The paste checks before the chord only: a change after typed
            // characters does not concern it.
            HyprRig rig;
            const auto window = OriginalWindow::capture();
            ASSERT_TRUE(window.has_value());
            c.change(rig.hyprland);
            RecordingClipboard clipboard;
            auto secret = bytes_of("abcdef");
            EXPECT_EQ(window->paste_after_close(secret, clipboard, std::nullopt), c.pasted_outcome) << c.what;
            // Holds for both outcomes: after a delivered paste the secret stays on the clipboard
            // for the target to read, and after a refused one it is there for pasting by hand.
            EXPECT_TRUE(clipboard.holding) << c.what;
            const auto requests = rig.compositor.requests_after_keymap();
            const bool chord = std::find(requests.begin(), requests.end(),
                                         "zwp_virtual_keyboard_v1.key(0,47,1)") != requests.end();
            // The key press must be there exactly when the paste counts as delivered, so a refused
            // paste that still sent its chord fails here.
            EXPECT_EQ(chord, c.pasted_outcome == DeliveryOutcome::Delivered) << c.what;
        }
    }
}

// The full successful path: all 95 characters from 0x20 to 0x7E arrive in order, the secret is
// wiped, and the log holds exactly three lines, none of which contains the text. The middle line
// comes from the second capture that send_after_close makes.
TEST(HyprlandDelivery, TypesIntoTheCapturedWindow) {
    HyprRig rig;
    const auto window = OriginalWindow::capture();
    ASSERT_TRUE(window.has_value());
    const LogCapture logs({kHypr});
    std::string text;
    for (char c = 0x20; c <= 0x7E; ++c) text += c;
    auto secret = bytes_of(text);
    EXPECT_EQ(window->send_after_close(secret), DeliveryOutcome::Delivered);
    EXPECT_EQ(rig.compositor.typed_text(), text);
    EXPECT_TRUE(all_zero(secret));
    const std::vector<std::string> expected = {"send_after_close: attempting injection into captured window",
                                               "capture: active window address=0x55d0a1b2c3d0 class=firefox",
                                               "send_after_close: result ok"};
    EXPECT_EQ(logs.of(kHypr), expected);
    // Four requests per capture; the active window, the lock and the layers
    // per check.
    EXPECT_EQ(rig.compositor.ipc_connections(), 4U + 4U + 3U * 96U);
}

TEST(HyprlandDelivery, TypedDeliveryRefusals) {
    struct Case {
        const char* what;
        std::string secret;
        // Takes the whole rig and not just the fake, because replacing the server process needs
        // the compositor and the socket path as well.
        std::function<void(HyprRig&)> change;
        DeliveryOutcome outcome;
        std::string typed;
        bool wayland_used;
    };
    // The first window differs from the captured one only in its address, so matching goes by
    // address and not by class. A tab inside a plain secret is refused before anything is typed,
    // although autotype does send Tab as a step of its own.
    const Case cases[] = {
        {"another window of the same class", "pw", [](HyprRig& r) { r.hyprland.active("0x55d0a1b2c3e0"); },
         DeliveryOutcome::NotDelivered, "", false},
        {"another Hyprland process", "pw",
         [](HyprRig& r) { r.compositor.serve_hyprland(r.socket, r.hyprland.handler(), true); },
         DeliveryOutcome::NotDelivered, "", false},
        {"keyboards gone", "pw",
         [](HyprRig& r) { r.hyprland.update([](FakeHyprland& h) { h.devices_["keyboards"] = json::array(); }); },
         DeliveryOutcome::NotDelivered, "", false},
        {"empty secret", "", [](HyprRig&) {}, DeliveryOutcome::NotDelivered, "", false},
        {"unmappable secret", "tab\there", [](HyprRig&) {}, DeliveryOutcome::NotDelivered, "", false},
        {"focus moves after three characters", "abcdef",
         [](HyprRig& r) { r.hyprland.active_after(3, "0x99"); }, DeliveryOutcome::Unverified, "abc", true},
    };
    for (const auto& c : cases) {
        HyprRig rig;
        const auto window = OriginalWindow::capture();
        ASSERT_TRUE(window.has_value());
        c.change(rig);
        const LogCapture logs({kHypr});
        auto secret = bytes_of(c.secret);
        EXPECT_EQ(window->send_after_close(secret), c.outcome) << c.what;
        EXPECT_EQ(rig.compositor.typed_text(), c.typed) << c.what;
        // Refusals known in advance must come before a Wayland connection is opened. Only the case
        // that loses focus while typing has connected, and it is also the only one with text
        // typed.
        EXPECT_EQ(rig.compositor.wayland_clients() != 0, c.wayland_used) << c.what;
        EXPECT_TRUE(all_zero(secret)) << c.what;
        // Unverified is logged as err as well; the log does not tell it apart from NotDelivered.
        EXPECT_EQ(last(logs.of(kHypr)), "send_after_close: result err") << c.what;
    }
}

TEST(HyprlandDelivery, SeatMustBeNamedHyprland) {
    HyprRig rig(WaylandScript{});  // the double's seat is "seat0"
    // Succeeds despite the wrong seat, since capturing uses the request socket alone. The seat
    // name matters only once typing connects to the Wayland server, and then no character may be
    // sent.
    const auto window = OriginalWindow::capture();
    ASSERT_TRUE(window.has_value());
    auto secret = bytes_of("pw");
    EXPECT_EQ(window->send_after_close(secret), DeliveryOutcome::NotDelivered);
    EXPECT_EQ(rig.compositor.typed_text(), "");
}

// Covers the choice of shortcut and the fall back to the clipboard. An explicit shortcut wins;
// otherwise the window class decides, kitty getting Ctrl+Shift+V and firefox Ctrl+V. If the target
// cannot be confirmed the secret is copied and the outcome is Unverified, and if that copy fails
// too it is NotDelivered.
TEST(HyprlandDelivery, Paste) {
    struct Case {
        const char* what;
        const char* window_class;
        std::optional<PasteShortcut> shortcut;
        std::function<void(HyprRig&)> change;
        bool copy_fails;
        DeliveryOutcome outcome;
        const char* chord;
        bool holding;  // a delivered paste stays retained until the clipboard's expiry
        // Expected only when the second capture succeeds and finds another window or process. When
        // Hyprland is gone or reports no window there is nothing to compare, so the fallback
        // happens without this line.
        bool changed_log;
    };
    const Case cases[] = {
        {"terminal picks Ctrl+Shift+V", "kitty", std::nullopt, [](HyprRig&) {}, false,
         DeliveryOutcome::Delivered, "CtrlShiftV", true, false},
        {"browser picks Ctrl+V", "firefox", std::nullopt, [](HyprRig&) {}, false, DeliveryOutcome::Delivered,
         "CtrlV", true, false},
        {"explicit choice wins", "kitty", PasteShortcut::CtrlV, [](HyprRig&) {}, false,
         DeliveryOutcome::Delivered, "CtrlV", true, false},
        {"another window: clipboard fallback", "firefox", std::nullopt,
         [](HyprRig& r) { r.hyprland.active("0x1234"); }, false, DeliveryOutcome::Unverified, "CtrlV", true,
         true},
        {"another process: clipboard fallback", "firefox", std::nullopt,
         [](HyprRig& r) { r.compositor.serve_hyprland(r.socket, r.hyprland.handler(), true); }, false,
         DeliveryOutcome::Unverified, "CtrlV", true, true},
        {"fallback copy fails", "firefox", std::nullopt, [](HyprRig& r) { r.hyprland.active("0x1234"); },
         true, DeliveryOutcome::NotDelivered, "CtrlV", false, true},
        {"Hyprland gone: clipboard fallback", "firefox", std::nullopt,
         [](HyprRig& r) { ::unlink(r.socket.c_str()); }, false, DeliveryOutcome::Unverified, "CtrlV", true,
         false},
        {"no active window when the picker closed", "firefox", std::nullopt,
         [](HyprRig& r) { r.hyprland.update([](FakeHyprland& h) { h.raw_["j/activewindow"] = "{}"; }); },
         false, DeliveryOutcome::Unverified, "CtrlV", true, false},
    };
    for (const auto& c : cases) {
        HyprRig rig;
        // Has to come before the capture, because the class stored in the captured window is what
        // selects the default shortcut.
        rig.hyprland.update([&](FakeHyprland& h) { h.window_["class"] = c.window_class; });
        const auto window = OriginalWindow::capture();
        ASSERT_TRUE(window.has_value());
        c.change(rig);
        const LogCapture logs({kHypr});
        RecordingClipboard clipboard;
        clipboard.fail_copy = c.copy_fails;
        auto secret = bytes_of("hunter2");
        EXPECT_EQ(window->paste_after_close(secret, clipboard, c.shortcut), c.outcome) << c.what;
        EXPECT_EQ(clipboard.holding, c.holding) << c.what;
        EXPECT_TRUE(all_zero(secret)) << c.what;
        const auto lines = logs.of(kHypr);
        // An assertion that ends the test, as front() and back() below are undefined on an empty
        // list.
        ASSERT_GE(lines.size(), 2U) << c.what;
        // The chord is chosen and logged before the target is checked, so the line appears even
        // when the paste ends in the fallback and no key is sent.
        EXPECT_EQ(lines.front(),
                  std::string("paste_after_close: attempting ") + c.chord + " into captured window");
        EXPECT_EQ(lines.back(), std::string("paste_after_close: result ") +
                                    (c.outcome == DeliveryOutcome::Delivered ? "ok" : "err"))
            << c.what;
        const bool changed =
            std::find(lines.begin(), lines.end(), "paste_after_close: target changed after picker closed") !=
            lines.end();
        EXPECT_EQ(changed, c.changed_log) << c.what;
        if (c.outcome == DeliveryOutcome::Delivered) {
            const auto requests = rig.compositor.requests_after_keymap();
            // The shift press is what tells the two shortcuts apart in the recorded requests. It
            // is looked at only after a delivered paste, since a refused one sends no chord.
            const bool shift = std::find(requests.begin(), requests.end(),
                                         "zwp_virtual_keyboard_v1.key(0,42,1)") != requests.end();
            EXPECT_EQ(shift, std::string(c.chord) == "CtrlShiftV") << c.what;
        }
    }
}

// Autotype: the same re-capture, then login, Tab, password into the same
// window; the paste fallback copies the password alone.
TEST(HyprlandDelivery, Autotype) {
    struct Case {
        const char* what;
        std::function<void(HyprRig&)> change;
        DeliveryOutcome outcome;
        std::string typed;
    };
    // The count of 2 is the length of the login "me", so those changes strike between the login
    // and the Tab. The expected text is then "me" with neither the Tab nor the password, and the
    // outcome is Unverified because part of the sequence has arrived.
    const Case cases[] = {
        {"the same window throughout", [](HyprRig&) {}, DeliveryOutcome::Delivered, "me\tP4ss"},
        {"another window active when the picker closed", [](HyprRig& r) { r.hyprland.active("0xabc"); },
         DeliveryOutcome::NotDelivered, ""},
        {"another window active after the login", [](HyprRig& r) { r.hyprland.active_after(2, "0xabc"); },
         DeliveryOutcome::Unverified, "me"},
        // A launcher or lock screen that may hold the keyboard stops autotype
        // as it stops typing.
        {"a launcher opened while the picker was closing",
         [](HyprRig& r) { r.hyprland.layer_after(0, "3", FakeHyprland::layer("0x5a00f0", "rofi", 900)); },
         DeliveryOutcome::NotDelivered, ""},
        {"a launcher opens after the login",
         [](HyprRig& r) { r.hyprland.layer_after(2, "3", FakeHyprland::layer("0x5a00f0", "rofi", 900)); },
         DeliveryOutcome::Unverified, "me"},
        {"the session locks after the login", [](HyprRig& r) { r.hyprland.lock_after(2); },
         DeliveryOutcome::Unverified, "me"},
    };
    for (const auto& c : cases) {
        HyprRig rig;
        const auto window = OriginalWindow::capture();
        ASSERT_TRUE(window.has_value());
        c.change(rig);
        const LogCapture logs({kHypr});
        AutotypeSequence sequence = login_tab("me", "P4ss");
        EXPECT_EQ(window->autotype_after_close(sequence), c.outcome) << c.what;
        EXPECT_EQ(rig.compositor.typed_text(), c.typed) << c.what;
        // The steps contain the password, so the sequence must come back empty whatever the
        // outcome, just as a plain secret must come back zeroed.
        EXPECT_TRUE(sequence.steps.empty()) << c.what;
        EXPECT_EQ(last(logs.of(kHypr)), std::string("autotype_after_close: result ") +
                                            (c.outcome == DeliveryOutcome::Delivered ? "ok" : "err"))
            << c.what;
    }

    // The paste variant with another window active. The password is passed separately from the
    // sequence because it alone may reach the clipboard; the exact comparison of copies shows that
    // the login was not copied too. Both inputs must be cleared.
    HyprRig rig;
    const auto window = OriginalWindow::capture();
    ASSERT_TRUE(window.has_value());
    rig.hyprland.active("0xabc");
    RecordingClipboard clipboard;
    AutotypeSequence sequence = login_tab("me", "P4ss");
    auto password = bytes_of("P4ss");
    EXPECT_EQ(window->autotype_paste_after_close(sequence, password, clipboard, std::nullopt),
              DeliveryOutcome::Unverified);
    EXPECT_EQ(clipboard.copies, std::vector<std::string>{"P4ss"});
    EXPECT_TRUE(sequence.steps.empty() && all_zero(password));

    // A pasted autotype after a launcher opened: no chord, the password
    // alone goes to the clipboard.
    HyprRig layered;
    // The first rig is still alive here, but the environment of the newer one is in force, so this
    // captures through the socket of layered. Changes made to rig from here on would have no
    // effect on target.
    const auto target = OriginalWindow::capture();
    ASSERT_TRUE(target.has_value());
    layered.hyprland.layer_after(0, "3", FakeHyprland::layer("0x5a00f0", "rofi", 900));
    RecordingClipboard fallback;
    AutotypeSequence sequence2 = login_tab("me", "P4ss");
    auto password2 = bytes_of("P4ss");
    EXPECT_EQ(target->autotype_paste_after_close(sequence2, password2, fallback, std::nullopt),
              DeliveryOutcome::Unverified);
    EXPECT_EQ(fallback.copies, std::vector<std::string>{"P4ss"});
    // Not even the login may be typed: the surface was there before the first key, so the sequence
    // stops at its start and only the clipboard copy remains.
    EXPECT_TRUE(layered.compositor.typed_text().empty());
    EXPECT_TRUE(sequence2.steps.empty() && all_zero(password2));
}

}  // namespace
}  // namespace quillet
