// The Sway backend against the compositor double's i3-ipc socket and
// Wayland server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

#include "sway_input.hpp"
#include "test_support.hpp"

namespace quillet {
namespace {

using nlohmann::json;
using testing::all_zero;
using testing::bytes_of;
using testing::login_tab;
using testing::CompositorDouble;
using testing::FakeSway;
using testing::I3Reply;
using testing::last;
using testing::LogCapture;
using testing::RecordingClipboard;
using testing::ScopedEnv;
using testing::WaylandScript;

// Log category that the tests hand to LogCapture. Expected messages are compared as whole strings,
// often as the complete list for this category, so rewording or adding a log line in the backend
// changes results here.
const std::string kSway = "quillet::sway_input";

// Ready-made session for one test: a compositor double, a fake Sway answering on an IPC socket,
// and the environment that leads SwayTarget::capture() to both. I3SOCK is unset, so the socket is
// found through SWAYSOCK. Tests that loop over cases build a new rig per case, which keeps typed
// text, request lists and connection counts from carrying over.
struct SwayRig {
    explicit SwayRig(WaylandScript script = {}, std::string socket_name = "ipc.sock")
        : compositor(std::move(script)),
          sway(compositor),
          socket(compositor.dir() + "/" + socket_name),
          env({{"WAYLAND_DISPLAY", compositor.wayland_socket()},
               {"XDG_SESSION_TYPE", "wayland"},
               {"SWAYSOCK", socket},
               {"I3SOCK", std::nullopt}}) {
        // Serving starts in the constructor body because it needs both the finished socket path
        // and the handler of an already constructed FakeSway.
        compositor.serve_i3(socket, sway.handler());
    }
    // Members are initialized in this order, whatever the initializer list says: sway takes the
    // compositor, socket is built from its directory, and env reads both the compositor and
    // socket. Reordering them would use members before they are constructed.
    CompositorDouble compositor;
    FakeSway sway;
    std::string socket;
    ScopedEnv env;
};

// The double serves its socket from the test process, so the peer pid is getpid(). A name of the
// form sway-ipc.<uid>.<pid>.sock whose pid differs from the peer is refused. A name that yields no
// usable pid gives nothing to compare and is accepted.
TEST(SwayIpc, SocketFileNameMustNameThePeer) {
    const std::string me = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool accepted;
    };
    // Only the first row is refused: 4242 parses as a pid and is not the peer. The others fall out
    // of the comparison or pass it: a negative number, a missing or extra dotted part, trailing
    // letters, zero, and 99999999999, which does not fit in 32 bits.
    const Case cases[] = {
        {"sway-ipc.1000.4242.sock", false},
        {"sway-ipc.1000." + me + ".sock", true},
        {"sway-ipc.1000.+" + me + ".sock", true},
        {"sway-ipc.1000.-4242.sock", true},
        {"ipc.sock", true},
        {"sway-ipc.4242.sock", true},
        {"sway-ipc.a.b.4242.sock", true},
        {"sway-ipc.1000.42x.sock", true},
        {"sway-ipc.1000.0.sock", true},
        {"sway-ipc.1000.99999999999.sock", true},
    };
    CompositorDouble compositor;
    FakeSway sway(compositor);
    for (const auto& c : cases) {
        const std::string path = compositor.dir() + "/" + c.name;
        compositor.serve_i3(path, sway.handler());
        const LogCapture logs({kSway});
        // The check happens while connecting, before any request is sent, so an invalid descriptor
        // is the whole result of a mismatch.
        const auto fd = sway_input::connect_ipc(path);
        EXPECT_EQ(fd.valid(), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(logs.of(kSway),
                      std::vector<std::string>{"connect_ipc: peer " + me + " != path pid 4242"});
        }
    }
    // A path with no socket behind it gives an invalid descriptor as well, so callers have one
    // failure to test for.
    EXPECT_FALSE(sway_input::connect_ipc(compositor.dir() + "/missing.sock").valid());
}

// Feeds ipc_request hand-made replies to a seats request. Each header field is wrong on its own in
// some row, which ties each refusal to its own log message.
TEST(SwayIpc, ReplyHeaderChecks) {
    SwayRig rig;
    // Builds a raw reply. A nullopt type or length leaves that field to the double, which then
    // sends a fitting value, as the accepted rows show.
    auto reply = [](std::string payload, std::string magic, std::optional<std::uint32_t> type,
                    std::optional<std::uint32_t> length) {
        I3Reply r;
        r.payload = std::move(payload);
        r.magic = std::move(magic);
        r.type = type;
        r.length = length;
        return r;
    };
    struct Case {
        I3Reply raw;
        std::optional<std::string> log;  // nullopt: accepted
    };
    // The length must be above 0 and below 0x100000. 1048576 is refused on the header alone, with
    // no such body sent, while 0xFFFFF, or 1048575 bytes, is the longest accepted. That longest
    // payload is all spaces, which is not valid JSON, so ipc_request must return the bytes without
    // parsing them.
    const Case cases[] = {
        {reply("[]", "i3-ipX", std::nullopt, std::nullopt), "read_reply: bad reply magic"},
        {reply("[]", "i3-ipc", 5, std::nullopt), "read_reply: reply type 5 != request 101"},
        {reply("", "i3-ipc", std::nullopt, 0), "read_reply: bad reply length 0"},
        {reply("", "i3-ipc", std::nullopt, 0x100000), "read_reply: bad reply length 1048576"},
        {reply(std::string(0xFFFFF, ' '), "i3-ipc", std::nullopt, std::nullopt), std::nullopt},
        {reply("[]", "i3-ipc", std::nullopt, std::nullopt), std::nullopt},
    };
    for (const auto& c : cases) {
        rig.sway.update([&](FakeSway& s) { s.raw_[sway_input::kGetSeats] = c.raw; });
        // Each case gets its own connection, since a reply refused at its header can leave payload
        // bytes unread that would be taken for the start of the next header.
        const auto fd = sway_input::connect_ipc(rig.socket);
        ASSERT_TRUE(fd.valid());
        const LogCapture logs({kSway});
        const auto payload = sway_input::ipc_request(fd.get(), sway_input::kGetSeats);
        if (c.log) {
            EXPECT_FALSE(payload.has_value()) << *c.log;
            EXPECT_EQ(logs.of(kSway), std::vector<std::string>{*c.log});
        } else {
            ASSERT_TRUE(payload.has_value());
            EXPECT_EQ(*payload, c.raw.payload);
        }
    }
}

// The version must match an accepted release in all three numbers. The rows sit next to accepted
// ones: 1.8.0 is one patch below 1.8.1, 1.7.1 one above 1.7.0, and 2.8.1 differs from 1.8.1 in the
// major number alone.
TEST(SwayCapture, OnlyTheAcceptedReleases) {
    struct Case {
        json version;
        // Here nullopt means that nothing may be logged in this category: the comparison below is
        // then against an empty list. The rows concerned are malformed versions, with a string, a
        // missing patch or a floating-point 1.0 where an integer is required.
        std::optional<std::string> log;
    };
    const std::string accepted = " (accepted: 1.7.0, 1.8.1, 1.10.1, 1.12.0)";
    const Case cases[] = {
        {{{"major", 1}, {"minor", 8}, {"patch", 0}}, "capture: unexpected Sway version 1.8.0" + accepted},
        {{{"major", 1}, {"minor", 9}, {"patch", 0}}, "capture: unexpected Sway version 1.9.0" + accepted},
        {{{"major", 1}, {"minor", 7}, {"patch", 1}}, "capture: unexpected Sway version 1.7.1" + accepted},
        {{{"major", 1}, {"minor", 10}, {"patch", 0}}, "capture: unexpected Sway version 1.10.0" + accepted},
        {{{"major", 1}, {"minor", 11}, {"patch", 0}}, "capture: unexpected Sway version 1.11.0" + accepted},
        {{{"major", 1}, {"minor", 12}, {"patch", 1}}, "capture: unexpected Sway version 1.12.1" + accepted},
        {{{"major", 2}, {"minor", 8}, {"patch", 1}}, "capture: unexpected Sway version 2.8.1" + accepted},
        {{{"major", "1"}, {"minor", 8}, {"patch", 1}}, std::nullopt},
        {{{"major", 1}, {"minor", 8}}, std::nullopt},
        {{{"major", 1.0}, {"minor", 8}, {"patch", 1}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SwayRig rig;
        rig.sway.update([&](FakeSway& s) { s.version_ = c.version; });
        const LogCapture logs({kSway});
        EXPECT_FALSE(SwayTarget::capture_from(rig.socket).has_value()) << c.version.dump();
        EXPECT_EQ(logs.of(kSway), c.log ? std::vector<std::string>{*c.log} : std::vector<std::string>{})
            << c.version.dump();
        // Type 7 is the version request. It has to come first and a refusal has to end the
        // exchange, so that seats, tree and inputs of an unknown release are never read.
        EXPECT_EQ(rig.compositor.ipc_requests(), std::vector<std::string>{"type 7"})
            << "stops after the version";
    }
}

// Each accepted release is captured (the real releases are in
// real_sway_release_test.cpp).
TEST(SwayCapture, AcceptsEachVerifiedRelease) {
    for (const auto& [major, minor, patch] :
         {std::array{1, 7, 0}, std::array{1, 8, 1}, std::array{1, 10, 1}, std::array{1, 12, 0}}) {
        SwayRig rig;
        // Only the version changes; the fake's default seat, tree and keyboard are already good
        // enough for a capture, which is why window 42 and firefox appear in the log.
        rig.sway.update([&](FakeSway& s) {
            s.version_ = {{"major", major}, {"minor", minor}, {"patch", patch}};
        });
        const LogCapture logs({kSway});
        const std::string version =
            std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
        EXPECT_TRUE(SwayTarget::capture_from(rig.socket).has_value()) << version;
        EXPECT_EQ(logs.of(kSway),
                  std::vector<std::string>{"capture: Sway " + version + " focused leaf 42 (firefox)"});
    }
}

// A capture asks for version (7), seats (101), tree (4) and inputs (100), in that order. Using a
// single connection means that all four answers come from the same peer, the one whose pid is
// stored in the target.
TEST(SwayCapture, CapturesTheFocusedWindowOverOneConnection) {
    SwayRig rig;
    const LogCapture logs({kSway});
    const auto target = SwayTarget::capture();
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->socket_path, rig.socket);
    EXPECT_EQ(target->app_id, "firefox");
    EXPECT_EQ(target->con_id, 42U);
    // The pid recorded is that of the process serving the socket, here the test itself. Delivery
    // later compares against it to notice another process behind the same path.
    EXPECT_EQ(target->pid, ::getpid());
    EXPECT_EQ(logs.of(kSway), std::vector<std::string>{"capture: Sway 1.8.1 focused leaf 42 (firefox)"});
    const std::vector<std::string> order = {"type 7", "type 101", "type 4", "type 100"};
    EXPECT_EQ(rig.compositor.ipc_requests(), order);
    EXPECT_EQ(rig.compositor.ipc_connections(), 1U);
}

// Each row breaks one thing in a fake that would otherwise be captured. The rows follow the order
// of the checks: seat, its keyboard capability, its focus, the tree, then the inputs.
TEST(SwayCapture, RefusesSeatsTreesAndInputsItCannotVerify) {
    struct Case {
        const char* what;
        std::function<void(FakeSway&)> change;
        std::string log;
    };
    // Capabilities are a bit mask in which Wayland gives the pointer 1 and the keyboard 2, so a
    // value of 1 has no keyboard bit. In the disagreeing row the seat still reports 42 while the
    // tree marks 43 as focused; neither source is believed over the other.
    const Case cases[] = {
        {"no seat0", [](FakeSway& s) { s.seats_[0]["name"] = "seat1"; }, "default_seat_focus: no seat0"},
        {"seat without keyboard", [](FakeSway& s) { s.seats_[0]["capabilities"] = 1; },
         "default_seat_focus: seat0 lacks keyboard capability"},
        {"layer surface focused", [](FakeSway& s) { s.seats_[0]["focus"] = 0; },
         "default_seat_focus: seat0 focus is 0 (layer/unmanaged)"},
        {"nothing focused in the tree", [](FakeSway& s) { s.tree_ = FakeSway::make_tree(0); },
         "resolve_leaf: no focused window leaf in tree"},
        {"tree and seat disagree", [](FakeSway& s) { s.tree_ = FakeSway::make_tree(43); },
         "resolve_leaf: seat0 focus 42 != focused leaf 43"},
        {"no keyboard input", [](FakeSway& s) { s.inputs_.erase(0); }, "verify_keyboards: no keyboards"},
        {"only a pointer",
         [](FakeSway& s) {
             s.inputs_ = json::array({{{"type", "pointer"}, {"identifier", "1:2:mouse"}}});
         },
         "verify_keyboards: no keyboards"},
    };
    for (const auto& c : cases) {
        SwayRig rig;
        rig.sway.update(c.change);
        const LogCapture logs({kSway});
        EXPECT_FALSE(SwayTarget::capture_from(rig.socket).has_value()) << c.what;
        // Only the final line is compared, so a check that runs earlier may log something of its
        // own without affecting these cases.
        EXPECT_EQ(last(logs.of(kSway)), c.log) << c.what;
    }
}

// The virtual keyboard brings its own keymap, so the user's layouts do not
// stop a capture: what Sway lists for a German user, for another typing
// tool's keyboard beside the user's, and (from 1.10) for a virtual keyboard
// that has not sent its keymap yet.
TEST(SwayCapture, AnyKeyboardLayoutIsCaptured) {
    struct Case {
        const char* what;
        json inputs;
    };
    // Besides the layouts, the rows vary which fields are present: some have no identifier or
    // xkb_layout_names, and the last has no active layout name. Making one of these fields
    // required would stop captures that must succeed.
    const Case cases[] = {
        {"German", json::array({{{"type", "keyboard"}, {"xkb_active_layout_name", "German"}}})},
        {"UK next to US", json::array({{{"type", "keyboard"}, {"xkb_active_layout_name", "English (US)"}},
                                       {{"type", "keyboard"}, {"xkb_active_layout_name", "English (UK)"}}})},
        {"a typing tool's keyboard beside a German one",
         json::array({{{"type", "keyboard"},
                       {"xkb_layout_names", {"German", "English (US)"}},
                       {"xkb_active_layout_name", "German"}},
                      {{"type", "keyboard"},
                       {"identifier", "0:0:wlr_virtual_keyboard_v1"},
                       {"xkb_layout_names", {"English (US)"}},
                       {"xkb_active_layout_name", "English (US)"}}})},
        {"a virtual keyboard without its keymap yet",
         json::array({{{"type", "keyboard"},
                       {"identifier", "0:0:wlr_virtual_keyboard_v1"},
                       {"xkb_layout_names", json::array()}}})},
    };
    for (const auto& c : cases) {
        SwayRig rig;
        rig.sway.update([&](FakeSway& s) { s.inputs_ = c.inputs; });
        const LogCapture logs({kSway});
        EXPECT_TRUE(SwayTarget::capture_from(rig.socket).has_value()) << c.what;
        EXPECT_EQ(logs.of(kSway), std::vector<std::string>{"capture: Sway 1.8.1 focused leaf 42 (firefox)"})
            << c.what;
    }
}

// The search returns a pointer to the focused window node, or nullptr when there is none. These
// trees are passed to it directly, without a socket, until the last part goes through a whole
// capture.
TEST(SwayCapture, FocusedLeafSearch) {
    const json floating = {{"id", 9}, {"type", "floating_con"}, {"focused", true}};
    const json tiled = {{"id", 8}, {"type", "con"}, {"focused", true}};
    // The workspace itself has focus and so does its floating child. The search has to pass over
    // id 3, find the tiled child 7 unfocused, and go on to the floating 9.
    const json workspace_focused = {
        {"id", 3},
        {"type", "workspace"},
        {"focused", true},
        {"nodes", json::array({{{"id", 7}, {"type", "con"}, {"focused", false}}})},
        {"floating_nodes", json::array({floating})}};
    EXPECT_EQ(sway_input::focused_window_leaf(workspace_focused)->at("id"), 9)
        << "workspaces are not windows";
    // Two nodes claim focus. The tiled one lies a level deeper, inside an output, and still wins,
    // so a whole tiled subtree is searched before a floating sibling. Visiting the object's keys
    // in their stored order would give 9, because nlohmann::json sorts them and floating_nodes
    // comes before nodes.
    const json both = {{"type", "root"},
                       {"floating_nodes", json::array({floating})},
                       {"nodes", json::array({{{"type", "output"}, {"nodes", json::array({tiled})}}})}};
    EXPECT_EQ(sway_input::focused_window_leaf(both)->at("id"), 8) << "tiled children before floating ones";
    EXPECT_EQ(sway_input::focused_window_leaf(json{{"type", "root"}}), nullptr);
    EXPECT_EQ(sway_input::focused_window_leaf(json::array()), nullptr);

    // A tree nested deeper than any call stack would allow.
    json deep = tiled;
    // Wraps the leaf from the inside out. The moves matter: copying the growing tree in each of
    // the 100000 rounds would make the work quadratic. The search must keep its pending nodes on
    // the heap instead of recursing.
    for (int i = 0; i < 100000; ++i) {
        json parent = {{"type", "con"}, {"nodes", json::array()}};
        parent["nodes"].push_back(std::move(deep));
        deep = std::move(parent);
    }
    EXPECT_EQ(sway_input::focused_window_leaf(deep)->at("id"), 8);

    // An array root is searched element by element, and a missing app_id
    // gives an empty one.
    SwayRig rig;
    rig.sway.update([](FakeSway& s) {
        json tree = FakeSway::make_tree(42);
        tree["nodes"][0]["nodes"][0]["nodes"][0].erase("app_id");
        // The first element has no focused window, so the search must continue into the second.
        // Focus there is on 42, which agrees with the seat's default, and the capture gets past
        // that comparison.
        s.tree_ = json::array({FakeSway::make_tree(0), tree});
    });
    const auto target = SwayTarget::capture_from(rig.socket);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->app_id, "");
}

// Shows how capture() chooses its socket from the environment. SwayRig is not used because it
// would set these variables itself.
TEST(SwayCapture, Environment) {
    CompositorDouble compositor;
    FakeSway sway(compositor);
    const std::string socket = compositor.dir() + "/ipc.sock";
    compositor.serve_i3(socket, sway.handler());
    struct Case {
        // A nullopt here unsets the variable. For log, a nullopt means that the messages are not
        // checked in that row, unlike in the version test, where it demands silence.
        std::optional<std::string> session, swaysock, i3sock;
        bool captured;
        std::optional<std::string> log;
    };
    // The session type is compared exactly, so Wayland with a capital is refused just like x11 or
    // an unset variable, even though a working socket is named. I3SOCK serves when SWAYSOCK is
    // unset.
    const Case cases[] = {
        {"x11", socket, std::nullopt, false, "capture: not a wayland session"},
        {"Wayland", socket, std::nullopt, false, "capture: not a wayland session"},
        {std::nullopt, socket, std::nullopt, false, "capture: not a wayland session"},
        {"wayland", std::nullopt, std::nullopt, false, "capture: no SWAYSOCK/I3SOCK"},
        {"wayland", socket, std::nullopt, true, std::nullopt},
        {"wayland", std::nullopt, socket, true, std::nullopt},
        {"wayland", "", socket, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const ScopedEnv env(
            {{"XDG_SESSION_TYPE", c.session}, {"SWAYSOCK", c.swaysock}, {"I3SOCK", c.i3sock}});
        const LogCapture logs({kSway});
        EXPECT_EQ(SwayTarget::capture().has_value(), c.captured) << c.session.value_or("(unset)");
        if (c.log) {
            EXPECT_EQ(logs.of(kSway), std::vector<std::string>{*c.log});
        }
    }
}

// Delivery first repeats the capture to confirm the target, then asks for the seat's focus again
// as it types. The request counts below make a skipped check visible.
TEST(SwayDelivery, TypesIntoTheSameWindowCheckingTheSeatBeforeEveryCharacter) {
    SwayRig rig;
    const auto target = SwayTarget::capture();
    ASSERT_TRUE(target.has_value());
    // Log capture starts after the first capture, so that the delivery message is the first line
    // recorded and not the line logged by that capture.
    const LogCapture logs({kSway});
    auto secret = bytes_of("correct horse");
    EXPECT_EQ(target->send_after_close(secret), DeliveryOutcome::Delivered);
    EXPECT_EQ(rig.compositor.typed_text(), "correct horse");
    EXPECT_TRUE(all_zero(secret));
    EXPECT_EQ(logs.of(kSway).front(), "send_after_close: Sway typed delivery to app firefox");
    // Capture (4) + re-capture (4) + one seats request per focus check (14).
    EXPECT_EQ(rig.compositor.ipc_requests().size(), 8U + 14U);
    // The text has 13 characters and there is one check more than that, 14. Each check opens its
    // own connection, whereas a capture sends four requests over one: 22 requests in total, but 16
    // connections.
    EXPECT_EQ(rig.compositor.ipc_connections(), 2U + 14U);
}

// Covers what can change between the capture and the delivery, and secrets that cannot be typed.
// NotDelivered means that nothing was typed; once part of the text has gone out the outcome is
// Unverified.
TEST(SwayDelivery, TypedDeliveryRefusals) {
    struct Case {
        const char* what;
        std::string secret;
        std::function<void(SwayRig&)> change;
        DeliveryOutcome outcome;
        std::string typed;
        std::optional<std::string> log;
        // Whether a Wayland client connected at all. The refusals decided in advance must happen
        // before that connection, so no virtual keyboard is created for them.
        bool wayland_used;
    };
    // The replaced server keeps the path and handler, so window 42 still looks the same and the
    // process behind the socket is what differs. A tab refuses the whole secret and not just the
    // rest after pa. With focus_after(2, 43) focus moves once two characters are typed, so of abcd
    // only ab arrives.
    const Case cases[] = {
        {"other window focused", "pw", [](SwayRig& r) { r.sway.focus(43); }, DeliveryOutcome::NotDelivered,
         "", "send_after_close: target changed after picker closed", false},
        {"another Sway process behind the socket", "pw",
         [](SwayRig& r) { r.compositor.serve_i3(r.socket, r.sway.handler(), true); },
         DeliveryOutcome::NotDelivered, "", "send_after_close: target changed after picker closed", false},
        {"Sway went away", "pw", [](SwayRig& r) { ::unlink(r.socket.c_str()); },
         DeliveryOutcome::NotDelivered, "", std::nullopt, false},
        {"a control character", "pa\tss", [](SwayRig&) {}, DeliveryOutcome::NotDelivered, "", std::nullopt,
         false},
        {"characters beyond ASCII", "p\xc3\xa4ss \xe2\x82\xac", [](SwayRig&) {}, DeliveryOutcome::Delivered,
         "p\xc3\xa4ss \xe2\x82\xac", std::nullopt, true},
        {"empty secret", "", [](SwayRig&) {}, DeliveryOutcome::NotDelivered, "", std::nullopt, false},
        {"focus moves after two characters", "abcd", [](SwayRig& r) { r.sway.focus_after(2, 43); },
         DeliveryOutcome::Unverified, "ab", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SwayRig rig;
        const auto target = SwayTarget::capture();
        ASSERT_TRUE(target.has_value());
        // The change has to come after the capture. Made earlier, window 43 would simply be
        // captured as the target and the delivery would succeed.
        c.change(rig);
        const LogCapture logs({kSway});
        auto secret = bytes_of(c.secret);
        EXPECT_EQ(target->send_after_close(secret), c.outcome) << c.what;
        EXPECT_EQ(rig.compositor.typed_text(), c.typed) << c.what;
        // The caller's buffer is wiped whatever the outcome, refusals included, so a caller cannot
        // use the same buffer for a second attempt.
        EXPECT_TRUE(all_zero(secret)) << c.what;
        EXPECT_EQ(rig.compositor.wayland_clients() != 0, c.wayland_used) << c.what;
        if (c.log) {
            EXPECT_EQ(last(logs.of(kSway)), *c.log) << c.what;
        }
    }
}

// A window of Chromium, native or through Xwayland, gets no character
// beyond U+FFFF typed (it would take an emoji for another character); it
// is refused before any Wayland connection and said why. The paste brings
// it intact, and every other window gets it typed.
TEST(SwayDelivery, ChromiumGetsNoCharacterBeyondU_FFFFTyped) {
    // The two texts differ in their last character: U+1F600 takes four bytes in UTF-8 and lies
    // above U+FFFF, while U+20AC takes three and lies below. Both contain U+00E4, so being outside
    // ASCII is not what decides.
    const std::string emoji = "p\xc3\xa4ss \xf0\x9f\x98\x80";
    const std::string bmp = "p\xc3\xa4ss \xe2\x82\xac";
    struct Case {
        const char* what;
        nlohmann::json app_id;
        nlohmann::json window_properties;
        bool cuts;
    };
    // A native window is recognised by its app_id. Through Xwayland the app_id is null and the
    // class in window_properties has to identify it.
    const Case cases[] = {
        {"Chromium on Wayland", "chromium", nullptr, true},
        {"Chromium through Xwayland", nullptr, {{"class", "Chromium"}}, true},
        {"Firefox", "firefox", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SwayRig rig;
        // The leaf is rewritten before the capture because the target must be captured with this
        // identity; the later re-capture then sees the same window.
        rig.sway.update([&](FakeSway& s) {
            json& leaf = s.tree_["nodes"][0]["nodes"][0]["nodes"][0];
            leaf["app_id"] = c.app_id;
            if (!c.window_properties.is_null()) leaf["window_properties"] = c.window_properties;
        });
        const auto target = SwayTarget::capture();
        ASSERT_TRUE(target.has_value());

        auto secret = bytes_of(emoji);
        ::testing::internal::CaptureStderr();
        // The reason for a refusal is expected on stderr, which is why stderr is captured around
        // the call instead of reading the log category.
        EXPECT_EQ(target->send_after_close(secret),
                  c.cuts ? DeliveryOutcome::NotDelivered : DeliveryOutcome::Delivered);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(all_zero(secret));
        EXPECT_EQ(rig.compositor.typed_text(), c.cuts ? "" : emoji);
        EXPECT_EQ(rig.compositor.wayland_clients() != 0, !c.cuts);
        EXPECT_EQ(said.find("U+FFFF") != std::string::npos, c.cuts) << said;

        AutotypeSequence sequence = login_tab("me", emoji);
        // The double accumulates typed text over the life of the rig, so the autotype result is
        // compared with what was there before.
        const std::string typed_before = rig.compositor.typed_text();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(target->autotype_after_close(sequence),
                  c.cuts ? DeliveryOutcome::NotDelivered : DeliveryOutcome::Delivered);
        ::testing::internal::GetCapturedStderr();
        // A refused sequence types nothing at all. Even the login, which could be typed by itself,
        // must not reach the window when the password behind it cannot.
        EXPECT_EQ(rig.compositor.typed_text(), typed_before + (c.cuts ? "" : "me\t" + emoji));
        EXPECT_TRUE(sequence.steps.empty());

        // The rest applies to the refused windows: the same target still takes the text that stays
        // below the limit. Nothing has been typed in those rigs so far, so the whole typed text
        // must equal that one secret.
        if (!c.cuts) continue;
        auto plain = bytes_of(bmp);
        EXPECT_EQ(target->send_after_close(plain), DeliveryOutcome::Delivered);
        EXPECT_EQ(rig.compositor.typed_text(), bmp);
    }
}

// The getter is bound to a socket path and a pid, and checks the peer on each call. After the
// socket is served again, the handler still reports window 42 as focused, so the pid alone causes
// the refusal.
TEST(SwayDelivery, FocusGetterRefusesAnotherProcess) {
    SwayRig rig;
    const auto getter = sway_input::focus_getter(rig.socket, ::getpid());
    const auto focus = getter();
    ASSERT_TRUE(focus.has_value());
    EXPECT_EQ(focus->window, "42");
    rig.compositor.serve_i3(rig.socket, rig.sway.handler(), true);
    const LogCapture logs({kSway});
    EXPECT_FALSE(getter().has_value());
    EXPECT_EQ(logs.of(kSway), std::vector<std::string>{"focus_getter: IPC peer changed"});
}

// A paste copies the secret to the clipboard and then sends the shortcut. If the shortcut cannot
// go to the captured window, the copy is kept for the user and the outcome is Unverified; if the
// copy fails too, it is NotDelivered.
TEST(SwayDelivery, Paste) {
    struct Case {
        const char* what;
        const char* app_id;
        // With nullopt the shortcut follows from the captured app_id: foot gets Ctrl+Shift+V and
        // firefox Ctrl+V. A given value overrides that choice in both directions.
        std::optional<PasteShortcut> shortcut;
        std::function<void(SwayRig&)> change;
        bool copy_fails;
        DeliveryOutcome outcome;
        bool shift_sent;
        bool holding;  // a delivered paste stays retained until the clipboard's expiry
        std::optional<std::string> log;
    };
    const Case cases[] = {
        {"terminal picks Ctrl+Shift+V", "foot", std::nullopt, [](SwayRig&) {}, false,
         DeliveryOutcome::Delivered, true, true, std::nullopt},
        {"browser picks Ctrl+V", "firefox", std::nullopt, [](SwayRig&) {}, false, DeliveryOutcome::Delivered,
         false, true, std::nullopt},
        {"explicit Ctrl+V wins", "foot", PasteShortcut::CtrlV, [](SwayRig&) {}, false,
         DeliveryOutcome::Delivered, false, true, std::nullopt},
        {"explicit Ctrl+Shift+V", "firefox", PasteShortcut::CtrlShiftV, [](SwayRig&) {}, false,
         DeliveryOutcome::Delivered, true, true, std::nullopt},
        {"target changed: clipboard fallback", "firefox", std::nullopt, [](SwayRig& r) { r.sway.focus(43); },
         false, DeliveryOutcome::Unverified, false, true,
         "paste_after_close: target changed after picker closed"},
        {"fallback copy fails", "firefox", std::nullopt, [](SwayRig& r) { r.sway.focus(43); }, true,
         DeliveryOutcome::NotDelivered, false, false,
         "paste_after_close: target changed after picker closed"},
        {"no Wayland display: clipboard fallback", "firefox", std::nullopt,
         [](SwayRig&) { ::unsetenv("WAYLAND_DISPLAY"); }, false, DeliveryOutcome::Unverified, false, true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SwayRig rig;
        // The app_id must be in place before the capture, since the target keeps it and the
        // shortcut is chosen from it.
        rig.sway.update(
            [&](FakeSway& s) { s.tree_["nodes"][0]["nodes"][0]["nodes"][0]["app_id"] = c.app_id; });
        const auto target = SwayTarget::capture();
        ASSERT_TRUE(target.has_value());
        // This may unset WAYLAND_DISPLAY for the process. The next case is unaffected because its
        // rig sets the variable again.
        c.change(rig);
        const LogCapture logs({kSway});
        RecordingClipboard clipboard;
        clipboard.fail_copy = c.copy_fails;
        auto secret = bytes_of("hunter2");
        EXPECT_EQ(target->paste_after_close(secret, clipboard, c.shortcut), c.outcome) << c.what;
        // One copy is expected in all cases, the failing one included, so the clipboard double
        // records the attempt and the backend must not try again.
        EXPECT_EQ(clipboard.copies, std::vector<std::string>{"hunter2"}) << c.what;
        EXPECT_EQ(clipboard.holding, c.holding) << c.what;
        const auto requests = rig.compositor.requests_after_keymap();
        // The arguments are time, key and state. 42 is the Linux key code of the left Shift key,
        // unrelated to window 42, and state 1 is a press. Key code 47, looked for below, is V.
        const bool shift = std::find(requests.begin(), requests.end(),
                                     "zwp_virtual_keyboard_v1.key(0,42,1)") != requests.end();
        EXPECT_EQ(shift, c.shift_sent) << c.what;
        if (c.outcome == DeliveryOutcome::Delivered) {
            EXPECT_NE(std::find(requests.begin(), requests.end(), "zwp_virtual_keyboard_v1.key(0,47,1)"),
                      requests.end())
                << c.what;
        }
        EXPECT_TRUE(all_zero(secret)) << c.what;
        EXPECT_EQ(logs.of(kSway).front(), std::string("paste_after_close: Sway paste into app ") + c.app_id);
        if (c.log) {
            EXPECT_EQ(last(logs.of(kSway)), *c.log) << c.what;
        }
    }
}

// Autotype: the same re-capture, then login, Tab, password into the same
// window; the paste fallback copies the password alone.
TEST(SwayDelivery, Autotype) {
    struct Case {
        const char* what;
        std::function<void(SwayRig&)> change;
        DeliveryOutcome outcome;
        std::string typed;
    };
    // The login me is two characters and the Tab is the third, so focus_after(2, 43) stops the
    // sequence before the Tab and focus_after(3, 43) before the password. In neither case does a
    // character of the password reach the other window.
    const Case cases[] = {
        {"the same window throughout", [](SwayRig&) {}, DeliveryOutcome::Delivered, "me\tP4ss"},
        {"other window focused when the picker closed", [](SwayRig& r) { r.sway.focus(43); },
         DeliveryOutcome::NotDelivered, ""},
        {"focus moves after the login", [](SwayRig& r) { r.sway.focus_after(2, 43); },
         DeliveryOutcome::Unverified, "me"},
        {"focus moves after the Tab", [](SwayRig& r) { r.sway.focus_after(3, 43); },
         DeliveryOutcome::Unverified, "me\t"},
    };
    for (const auto& c : cases) {
        SwayRig rig;
        const auto target = SwayTarget::capture();
        ASSERT_TRUE(target.has_value());
        c.change(rig);
        AutotypeSequence sequence = login_tab("me", "P4ss");
        EXPECT_EQ(target->autotype_after_close(sequence), c.outcome) << c.what;
        EXPECT_EQ(rig.compositor.typed_text(), c.typed) << c.what;
        // The steps hold the secrets, so the sequence is emptied after a refusal or a partial
        // delivery as well as after success.
        EXPECT_TRUE(sequence.steps.empty()) << c.what;
    }

    SwayRig rig;
    const auto target = SwayTarget::capture();
    ASSERT_TRUE(target.has_value());
    // Moving the focus makes the re-capture disagree with the target, which forces the clipboard
    // fallback.
    rig.sway.focus(43);
    RecordingClipboard clipboard;
    AutotypeSequence sequence = login_tab("me", "P4ss");
    auto password = bytes_of("P4ss");
    // The password is passed separately from the sequence so that the fallback can copy it without
    // the login or the Tab. No Wayland client connects, since the target is refused first, and
    // both the steps and the password buffer are cleared.
    EXPECT_EQ(target->autotype_paste_after_close(sequence, password, clipboard, std::nullopt),
              DeliveryOutcome::Unverified);
    EXPECT_EQ(clipboard.copies, std::vector<std::string>{"P4ss"});
    EXPECT_EQ(rig.compositor.wayland_clients(), 0U);
    EXPECT_TRUE(sequence.steps.empty() && all_zero(password));
}

}  // namespace
}  // namespace quillet
