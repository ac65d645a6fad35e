// The decisions of the X11 paste against a recording double of the `X11`
// interface: the paths a real server cannot be made to take on demand
// (Xwayland, a focus change between two reads, failing XTest requests,
// protocol errors) and the exact order of requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "secret_buffer.hpp"
#include "x11_autotype.hpp"
#include "x11_input.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;

// These ids are built for same_client(), which compares what remains after a shift right by 20
// bits: 0x400004 and 0x400002 both give 4, 0x600001 gives 6 and 0x200001 gives 2. A new id has to
// keep that split, or tests about which client fetched change their meaning.
constexpr XId root = 1;
constexpr XId app_window = 0x400004;
constexpr XId app_helper_window = 0x400002;  // same client as app_window
constexpr XId other_client_window = 0x600001;
constexpr XId owner_window = 0x200001;
constexpr XId clipboard_atom = 50;
// Not zero on purpose: with property 0 the fake takes a request for an obsolete one and writes no
// data.
constexpr XId transfer_property = 77;

// A test sets the answer fields, runs the code under test, then reads the recording fields. Events
// go through a real pipe as well as a queue, so that code sleeping in poll on connection_fd()
// wakes as it would on a server's socket. With no field set, everything succeeds: native server,
// focus on app_window, ownership that sticks.
class FakeX11 final : public X11 {
public:
    FakeX11() {
        // Both ends are non-blocking, so a read from an empty pipe or a write to a full one
        // returns instead of hanging the test. If the pipe cannot be made, both ends are -1, which
        // poll ignores.
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    }
    ~FakeX11() override {
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    // What the fake server answers.
    std::optional<bool> native = true;
    bool xtest = true;
    bool keycodes_ok = true;
    std::deque<std::optional<XId>> focus_answers;  // one per focus read; the last one repeats
    std::map<XId, std::string> classes;
    // Three cases differ here: a window without an entry sits directly under the root, an entry of
    // nullopt is a parent that cannot be read, and an entry of 0 is a window with no parent.
    std::map<XId, std::optional<XId>> parents;
    bool intern_ok = true;
    bool owner_window_ok = true;
    // When false, the request to own the selection is still recorded but owner_now keeps its
    // value, so reading the owner back shows that the claim failed.
    bool ownership_sticks = true;
    std::optional<std::size_t> failing_key_event;  // index into fake_key calls
    std::map<std::pair<XId, XId>, ServeResult> serve_answers;  // (requestor, target) -> result
    std::vector<std::pair<XId, XId>> error_on_serve;           // requests that raise a protocol error
    bool error_on_sync = false;
    // Runs after each key event (code, pressed), as the server would react.
    std::function<void(FakeX11&, std::uint8_t, bool)> on_key;

    // What quillet did.
    std::vector<std::string> calls;
    // One entry per key event, "+37" for a press and "-37" for a release, in order. An event that
    // fails is listed too.
    std::vector<std::string> keys;
    std::vector<std::vector<std::uint8_t>> served_secrets;
    // Counted apart from `calls`, so that tests can tell sleeping in poll from spinning without
    // disturbing the exact call lists.
    int pending_calls = 0;
    // Public so that a test can play another client taking the selection, by writing to it
    // directly.
    XId owner_now = 0;

    // Puts in one pipe byte per event, under the same lock that next_event() holds to take both
    // out. That keeps the descriptor readable while events wait, and quiet once they are gone. May
    // be called from another thread.
    void push_event(const X11Event& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
    }
    void request(XId requestor, XId target, XId property = transfer_property) {
        push_event({X11Event::Kind::Request, requestor, clipboard_atom, target, property});
    }

    // Answers are used up one per read, but the last stays: {app_window, other_client_window}
    // gives app_window once and other_client_window from then on. A single entry therefore answers
    // every read, however long the caller keeps asking.
    std::optional<XId> focus_window() override {
        calls.emplace_back("focus");
        if (focus_answers.empty()) return app_window;
        auto answer = focus_answers.front();
        if (focus_answers.size() > 1) focus_answers.pop_front();
        return answer;
    }
    std::optional<bool> is_native_x11() override {
        calls.emplace_back("native?");
        return native;
    }
    bool has_xtest() override { return xtest; }
    // The order matters to the expected key lists: codes are pressed first to last and released
    // last to first, so {37, 55} becomes +37 +55 -55 -37.
    std::optional<std::vector<std::uint8_t>> paste_keycodes(bool with_shift) override {
        calls.emplace_back(with_shift ? "keycodes shift" : "keycodes");
        if (!keycodes_ok) return std::nullopt;
        if (with_shift) return std::vector<std::uint8_t>{37, 50, 55};
        return std::vector<std::uint8_t>{37, 55};
    }
    // The index is taken before the push, so it equals this event's position in `keys`. Recording
    // and on_key happen before the result is chosen, hence also for the event that is set to fail.
    XOutcome fake_key(std::uint8_t keycode, bool press) override {
        const std::size_t index = keys.size();
        keys.push_back((press ? "+" : "-") + std::to_string(keycode));
        if (on_key) on_key(*this, keycode, press);
        return failing_key_event && *failing_key_event == index ? XOutcome::Failed : XOutcome::Done;
    }
    XId root_window() override { return root; }
    // A window without an entry has an empty class, which the class walk treats as unnamed and
    // passes over to its parent.
    std::string window_class(XId window) override {
        calls.push_back("class " + std::to_string(window));
        const auto found = classes.find(window);
        return found == classes.end() ? std::string{} : found->second;
    }
    std::optional<XId> parent_window(XId window) override {
        const auto found = parents.find(window);
        if (found != parents.end()) return found->second;
        return window == root ? XId{0} : root;
    }
    // Zero stands for no window and belongs to no client, not even when both ids are 0.
    bool same_client(XId a, XId b) override { return a != 0 && b != 0 && (a >> 20) == (b >> 20); }
    std::optional<XId> intern(std::string_view name) override {
        calls.push_back("intern " + std::string(name));
        if (!intern_ok) return std::nullopt;
        return clipboard_atom;
    }
    std::optional<XId> create_owner_window() override {
        calls.emplace_back("create owner");
        if (!owner_window_ok) return std::nullopt;
        return owner_window;
    }
    void set_selection_owner(XId selection, XId window) override {
        calls.push_back("own " + std::to_string(selection) + " " + std::to_string(window));
        if (ownership_sticks) owner_now = window;
    }
    // Left out of `calls`, so the exact lists expected from release() do not show the ownership
    // check that decides on "give up".
    XId selection_owner(XId /*selection*/) override { return owner_now; }
    void give_up_selection(XId /*selection*/) override {
        calls.emplace_back("give up");
        owner_now = 0;
    }
    void destroy_window(XId window) override { calls.push_back("destroy " + std::to_string(window)); }
    ServeResult serve_selection_request(XId requestor, XId target, XId property,
                                        std::span<const std::uint8_t> secret) override {
        calls.push_back("serve " + std::to_string(requestor) + " " + std::to_string(target));
        // As X11Target's writes do: once the flag is set, no property is
        // written, so every request that needs one fails.
        if (X_PROTOCOL_ERROR.load() && property != 0) return ServeResult::Failed;
        if (std::find(error_on_serve.begin(), error_on_serve.end(), std::pair{requestor, target}) !=
            error_on_serve.end()) {
            // Raised after the check above, so this request still gets its normal result and the
            // error shows in the flag alone. The caller has to look at the flag as well as at the
            // result.
            X_PROTOCOL_ERROR.store(true);
        }
        // A scripted answer wins; otherwise property 0 is answered without data, and anything else
        // gets the secret. So a target like 11 has to be scripted as Answered, while 12 needs no
        // entry to count as a data fetch.
        const auto found = serve_answers.find({requestor, target});
        const ServeResult result = found != serve_answers.end() ? found->second
                                   : property == 0              ? ServeResult::Answered
                                                                : ServeResult::DataWritten;
        // The bytes are copied now because the caller's buffer is zeroed by the time paste_into
        // returns.
        if (result == ServeResult::DataWritten) served_secrets.emplace_back(secret.begin(), secret.end());
        return result;
    }
    void flush() override { calls.emplace_back("flush"); }
    void sync() override {
        calls.emplace_back("sync");
        // Errors of earlier requests surface at a round trip to the server, so sync is the place
        // where the fake raises them.
        if (error_on_sync) X_PROTOCOL_ERROR.store(true);
    }
    bool pending() override {
        ++pending_calls;
        std::lock_guard lock(mutex_);
        return !events_.empty();
    }
    // Call only after pending() returned true, since front() needs a queue that is not empty.
    // Taking one byte along with the event keeps the pipe in step with the queue.
    X11Event next_event() override {
        std::lock_guard lock(mutex_);
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(wake_[0], &byte, 1);
        X11Event event = events_.front();
        events_.pop_front();
        return event;
    }
    int connection_fd() override { return wake_[0]; }

    [[nodiscard]] bool called(const std::string& call) const {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

private:
    // Guards the queue and the pipe bytes that go with it. The recording fields are not covered,
    // so a second thread may use push_event() and request() but must leave the rest alone until it
    // is joined.
    std::mutex mutex_;
    std::deque<X11Event> events_;
    int wake_[2] = {-1, -1};
};

SecretBuffer make_secret(std::string_view text) {
    SecretBuffer secret;
    secret.append(text);
    return secret;
}

// Works on the buffer after the call because paste_into is given a view of these very bytes and
// zeroes them in place. An empty buffer also counts as all zero.
bool all_zero(const SecretBuffer& secret) {
    return std::all_of(secret.bytes().begin(), secret.bytes().end(), [](std::uint8_t b) { return b == 0; });
}

// The same text that paste() offers, as bytes to compare with served_secrets; change both
// together.
const std::vector<std::uint8_t> password{'h', 'u', 'n', 't', 'e', 'r', '2'};

// Aims at app_window and checks the wiping for every test that goes through here. The result comes
// back unreleased, so a selection that was taken is still owned and the test can inspect it or
// call release() itself.
PasteResult paste(FakeX11& x, std::chrono::seconds delay = 1s, bool with_shift = false) {
    SecretBuffer secret = make_secret("hunter2");
    PasteResult result = paste_into(x, app_window, with_shift, delay, secret.bytes());
    EXPECT_TRUE(all_zero(secret)) << "the secret must be wiped on every path";
    return result;
}

// --- capture ----------------------------------------------------------------

TEST(X11Capture, RefusesXwaylandAndAnUnanswerableServer) {
    // An optional that holds false still tests as true, so the code has to look at the value: both
    // "not native" and "no answer" must refuse.
    for (const std::optional<bool> answer : {std::optional<bool>{false}, std::optional<bool>{}}) {
        FakeX11 x;
        x.native = answer;
        EXPECT_FALSE(capture_focus(x, std::nullopt));
        EXPECT_FALSE(x.called("focus")) << "nothing is asked of a server that is not native";
    }
}

TEST(X11Capture, NeedsXTestAFocusWindowAndTheChordKeys) {
    {
        FakeX11 x;
        x.xtest = false;
        EXPECT_FALSE(capture_focus(x, std::nullopt));
    }
    {
        FakeX11 x;
        // The one answer repeats, so the focus stays unreadable however often it is read.
        x.focus_answers = {std::nullopt};
        EXPECT_FALSE(capture_focus(x, std::nullopt));
    }
    {
        FakeX11 x;
        x.keycodes_ok = false;
        // A given shortcut skips the class walk, which leaves the missing keycodes as the one
        // reason to refuse.
        EXPECT_FALSE(capture_focus(x, PasteShortcut::CtrlV));
    }
}

// The walk reads the class of the focus window and climbs while it is empty; the first name found
// decides. In "first named window decides", app_window has no class, its parent is "firefox", and
// the "kitty" above is never asked, so the chord has no shift. A walk that finds no name also ends
// without shift, and a given shortcut reads no class at all.
TEST(X11Capture, ChordFromTheClassWalk) {
    struct Case {
        const char* name;
        std::map<XId, std::string> classes;
        std::map<XId, std::optional<XId>> parents;
        std::optional<PasteShortcut> given;
        bool with_shift;
        std::vector<XId> asked;  // windows whose class was read, in order
    };
    const std::vector<Case> cases{
        {"class of the focus window", {{app_window, "firefox"}}, {}, std::nullopt, false, {app_window}},
        {"terminal focus window", {{app_window, "Alacritty"}}, {}, std::nullopt, true, {app_window}},
        {"unnamed child of a terminal",
         {{app_window, ""}, {0x400001, "kitty"}},
         {{app_window, 0x400001}},
         std::nullopt,
         true,
         {app_window, 0x400001}},
        {"first named window decides",
         {{0x400001, "firefox"}, {0x400000, "kitty"}},
         {{app_window, 0x400001}, {0x400001, 0x400000}},
         std::nullopt,
         false,
         {app_window, 0x400001}},
        {"walk ends at the root", {{root, ""}}, {}, std::nullopt, false, {app_window, root}},
        {"walk ends at an unreadable parent", {}, {{app_window, std::nullopt}}, std::nullopt, false, {app_window}},
        {"walk ends at a parent of 0", {}, {{app_window, XId{0}}}, std::nullopt, false, {app_window}},
        {"walk ends at a window that is its own parent", {}, {{app_window, app_window}}, std::nullopt, false,
         {app_window}},
        {"given shortcut wins", {{app_window, "kitty"}}, {}, PasteShortcut::CtrlV, false, {}},
        {"given shift shortcut", {{app_window, "firefox"}}, {}, PasteShortcut::CtrlShiftV, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeX11 x;
        x.classes = c.classes;
        x.parents = c.parents;
        const auto captured = capture_focus(x, c.given);
        ASSERT_TRUE(captured);
        EXPECT_EQ(captured->window, app_window);
        EXPECT_EQ(captured->with_shift, c.with_shift);
        std::vector<std::string> expected;
        for (const XId w : c.asked) expected.push_back("class " + std::to_string(w));
        std::vector<std::string> asked;
        // Compares the class reads alone, so the test fixes their order and number without tying
        // down the other requests made in between.
        std::copy_if(x.calls.begin(), x.calls.end(), std::back_inserter(asked),
                     [](const std::string& call) { return call.rfind("class ", 0) == 0; });
        EXPECT_EQ(asked, expected);
        EXPECT_TRUE(x.called(c.with_shift ? "keycodes shift" : "keycodes"));
    }
}

// No window here has a class, so an unlimited walk would read 101 windows and then the root.
// Reaching the limit is not a failure: the capture still succeeds.
TEST(X11Capture, ClassWalkStopsAfterSixtyFourWindows) {
    FakeX11 x;
    // A chain of unnamed windows far deeper than any real tree.
    for (XId w = app_window; w < app_window + 100; ++w) x.parents[w] = w + 1;
    ASSERT_TRUE(capture_focus(x, std::nullopt));
    EXPECT_EQ(std::count_if(x.calls.begin(), x.calls.end(),
                            [](const std::string& call) { return call.rfind("class ", 0) == 0; }),
              64);
}

// --- paste: refusals before anything is offered -----------------------------

TEST(X11Paste, RefusalsOfferNothing) {
    struct Case {
        const char* name;
        void (*setup)(FakeX11&);
    };
    const std::vector<Case> cases{
        {"Xwayland", [](FakeX11& x) { x.native = false; }},
        {"server cannot be asked", [](FakeX11& x) { x.native = std::nullopt; }},
        {"no XTest", [](FakeX11& x) { x.xtest = false; }},
        {"chord keys missing", [](FakeX11& x) { x.keycodes_ok = false; }},
        {"focus None or PointerRoot", [](FakeX11& x) { x.focus_answers = {std::nullopt}; }},
        {"focus moved to another window", [](FakeX11& x) { x.focus_answers = {other_client_window}; }},
        {"CLIPBOARD cannot be interned", [](FakeX11& x) { x.intern_ok = false; }},
        {"no owner window", [](FakeX11& x) { x.owner_window_ok = false; }},
    };
    // Each case breaks one precondition of an otherwise working fake, so the refusal can be traced
    // to it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeX11 x;
        c.setup(x);
        const PasteResult result = paste(x);
        EXPECT_EQ(result.outcome, DeliveryOutcome::NotDelivered);
        // Zero ids tell release() that there is nothing to undo. This holds also for "no owner
        // window", where the fake is able to answer the intern request with 50.
        EXPECT_EQ(result.selection, 0u);
        EXPECT_EQ(result.owner, 0u);
        EXPECT_TRUE(x.keys.empty()) << "no chord may be sent";
        EXPECT_EQ(x.owner_now, 0u) << "no selection may be taken";
        // The queue is never looked at, so the serving loop was not entered.
        EXPECT_EQ(x.pending_calls, 0);
    }
}

// The claim is made but the owner reads back as 0. The outcome is a refusal, yet the ids are
// returned because the owner window exists and has to be destroyed. release() skips "give up", as
// the selection was never held.
TEST(X11Paste, OwnershipThatDoesNotStickIsNotDeliveredButReleasable) {
    FakeX11 x;
    x.ownership_sticks = false;
    const PasteResult result = paste(x);
    EXPECT_EQ(result.outcome, DeliveryOutcome::NotDelivered);
    EXPECT_EQ(result.selection, clipboard_atom);
    EXPECT_EQ(result.owner, owner_window);
    EXPECT_TRUE(x.keys.empty());
    x.calls.clear();
    result.release(x);
    EXPECT_EQ(x.calls, (std::vector<std::string>{"destroy " + std::to_string(owner_window), "flush"}));
}

// --- paste: the chord and the serving loop ---------------------------------

TEST(X11Paste, FetchByTheFocusedClientIsDelivered) {
    struct Case {
        const char* name;
        XId requestor;
    };
    for (const Case& c : {Case{"the focus window itself", app_window},
                          Case{"a hidden window of the same client", app_helper_window}}) {
        SCOPED_TRACE(c.name);
        FakeX11 x;
        x.request(c.requestor, 11);  // TARGETS: answered, loop goes on
        x.serve_answers[{c.requestor, 11}] = ServeResult::Answered;
        // Queued before the paste starts, so the loop finds both requests waiting. The first does
        // not end it, the second does: two serve calls, one copy of the secret.
        x.request(c.requestor, 12);  // UTF8_STRING: the data
        const PasteResult result = paste(x, 5s, true);
        EXPECT_EQ(result.outcome, DeliveryOutcome::Delivered);
        EXPECT_EQ(x.keys, (std::vector<std::string>{"+37", "+50", "+55", "-55", "-50", "-37"}));
        EXPECT_EQ(x.served_secrets, std::vector<std::vector<std::uint8_t>>{password});
        EXPECT_EQ(std::count_if(x.calls.begin(), x.calls.end(),
                                [](const std::string& call) { return call.rfind("serve ", 0) == 0; }),
                  2);
    }
}

TEST(X11Paste, FocusReadBeforeTheChordDecidesWhetherItIsSent) {
    struct Case {
        const char* name;
        std::optional<XId> second_read;
    };
    for (const Case& c : {Case{"focus moved", other_client_window}, Case{"focus unreadable", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        FakeX11 x;
        // The focus is read twice: once to accept the window before anything is offered, and again
        // just before the chord. By the second read the selection is already owned, which is why
        // this ends unverified while a wrong first read is a plain refusal.
        x.focus_answers = {app_window, c.second_read};
        x.request(app_window, 12);
        const PasteResult result = paste(x);
        EXPECT_TRUE(x.keys.empty());
        // The copy is retained and served, but the fetch cannot be verified.
        EXPECT_EQ(x.served_secrets.size(), 1u);
        EXPECT_EQ(result.outcome, DeliveryOutcome::Unverified);
        EXPECT_EQ(result.owner, owner_window);
    }
}

// No focus and focus on the root both count as "not back yet", unlike a window of another client,
// which is refused. The last answer repeats, so the second read before the chord finds app_window
// too.
TEST(X11Paste, FocusComingBackAfterThePickerClosedIsWaitedFor) {
    FakeX11 x;
    // Nowhere, then the root, then the window manager gives it back.
    x.focus_answers = {std::nullopt, root, app_window};
    x.request(app_window, 12);
    const PasteResult result = paste(x);
    EXPECT_EQ(result.outcome, DeliveryOutcome::Delivered);
    EXPECT_FALSE(x.keys.empty());
}

TEST(X11Paste, FailedChordIsReleasedAndUnverified) {
    struct Case {
        const char* name;
        std::size_t failing;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases{
        {"second press fails", 1, {"+37", "+55", "-37"}},
        {"first release fails", 2, {"+37", "+55", "-55"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeX11 x;
        // Events count from 0. With index 1, +37 succeeds and +55 fails, so 37 is released but 55
        // is not, since it never went down. The failed press is still listed because the fake
        // records before it answers.
        x.failing_key_event = c.failing;
        x.request(app_window, 12);
        const PasteResult result = paste(x);
        EXPECT_EQ(x.keys, c.keys);
        EXPECT_EQ(result.outcome, DeliveryOutcome::Unverified);
    }
}

// An error at the chord makes the chord count as not sent, and the copy is
// still served: a clipboard manager's request comes first and gets its
// answer, the application's fetch gets the secret, and the paste ends
// unverified (the chord may not have arrived) without a serving failure.
TEST(X11Paste, ProtocolErrorAtTheChordStillServesTheCopy) {
    FakeX11 x;
    // The fake refuses to write data while the error flag is set, so two served copies prove that
    // the flag was cleared between the chord's sync and the first request. Without that, the first
    // request would end the serving.
    x.error_on_sync = true;
    x.request(other_client_window, 12);
    x.request(app_window, 12);
    const PasteResult result = paste(x);
    EXPECT_FALSE(x.keys.empty());
    EXPECT_EQ(result.outcome, DeliveryOutcome::Unverified);
    EXPECT_EQ(x.served_secrets, (std::vector<std::vector<std::uint8_t>>{password, password}));
    EXPECT_TRUE(x.called("serve " + std::to_string(app_window) + " 12"));
}

TEST(X11Paste, ProtocolErrorFlagIsResetAtTheStart) {
    // The flag lives outside the fake, so a value left by an earlier run carries over. If it were
    // not cleared, the fake would fail the fetch and the paste could not be reported as delivered.
    X_PROTOCOL_ERROR.store(true);
    FakeX11 x;
    x.request(app_window, 12);
    EXPECT_EQ(paste(x).outcome, DeliveryOutcome::Delivered);
}

// The number of serve calls shows where the loop stopped: requests queued behind the stopping
// event must stay unserved. A fetch by another client does not stop it, a fetch by the application
// does, and a failure or protocol error stops it as unverified.
TEST(X11Paste, StopsOfTheServingLoop) {
    struct Case {
        const char* name;
        void (*setup)(FakeX11&);
        DeliveryOutcome outcome;
        std::size_t serves;
    };
    const std::vector<Case> cases{
        {"another client takes the selection",
         [](FakeX11& x) {
             x.push_event({X11Event::Kind::LostSelection, 0, clipboard_atom, 0, 0});
             x.request(app_window, 12);
         },
         DeliveryOutcome::Unverified, 0},
        {"serving fails",
         [](FakeX11& x) {
             x.request(app_window, 12);
             // The answer belongs to the pair of window and target, so it applies to both
             // requests; a count of 1 means that the second was not tried.
             x.serve_answers[{app_window, 12}] = ServeResult::Failed;
             x.request(app_window, 12);
         },
         DeliveryOutcome::Unverified, 1},
        {"a clipboard manager fetches first, then the application",
         [](FakeX11& x) {
             x.request(other_client_window, 12);
             x.request(app_window, 12);
         },
         DeliveryOutcome::Delivered, 2},
        {"a protocol error while serving another client",
         [](FakeX11& x) {
             x.request(other_client_window, 12);
             x.error_on_serve.emplace_back(other_client_window, 12);
             x.request(app_window, 12);
         },
         DeliveryOutcome::Unverified, 1},
        {"a protocol error while serving the application",
         [](FakeX11& x) {
             x.request(app_window, 12);
             // The data is written here and the result is DataWritten, so it is the flag alone
             // that turns a delivery into an unverified one.
             x.error_on_serve.emplace_back(app_window, 12);
         },
         DeliveryOutcome::Unverified, 1},
        {"an obsolete request with property None does not end the loop",
         [](FakeX11& x) {
             x.request(app_window, 12, 0);
             x.request(app_window, 12);
         },
         DeliveryOutcome::Delivered, 2},
        {"other events are ignored",
         [](FakeX11& x) {
             x.push_event({X11Event::Kind::Other, 0, 0, 0, 0});
             x.request(app_window, 12);
         },
         DeliveryOutcome::Delivered, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeX11 x;
        c.setup(x);
        const PasteResult result = paste(x, 5s);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(std::count_if(x.calls.begin(), x.calls.end(),
                                [](const std::string& call) { return call.rfind("serve ", 0) == 0; }),
                  static_cast<long>(c.serves));
    }
}

TEST(X11Paste, NobodyFetchingIsUnverifiedAndWaitsInPoll) {
    FakeX11 x;
    const auto start = std::chrono::steady_clock::now();
    const PasteResult result = paste(x, 1s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.outcome, DeliveryOutcome::Unverified);
    // The wait is in whole milliseconds, rounded down: up to 1 ms short.
    EXPECT_GE(elapsed, 999ms) << "the selection is served for the whole delay";
    // One look at the queue before sleeping in poll: a busy loop would look
    // thousands of times.
    EXPECT_LE(x.pending_calls, 2);
    // Running out of time does not give the selection up; that is left to release() on the
    // returned result.
    EXPECT_EQ(x.owner_now, owner_window) << "the selection stays owned until release";
}

TEST(X11Paste, WakesWhenARequestArrivesLater) {
    FakeX11 x;
    // The thread touches the fake only through request(), which takes the lock. The delay of 30 s
    // is far beyond the 100 ms, so a delivered outcome means that the pipe woke the poll.
    std::thread late([&x] {
        std::this_thread::sleep_for(100ms);
        x.request(app_window, 12);
    });
    const PasteResult result = paste(x, 30s);
    // Joined before the fake's fields are read and before `x` goes out of scope, since the thread
    // holds a reference to it.
    late.join();
    EXPECT_EQ(result.outcome, DeliveryOutcome::Delivered);
    EXPECT_LE(x.pending_calls, 4);
}

TEST(X11Paste, ReleaseGivesUpOnlyWhatIsStillOurs) {
    {
        FakeX11 x;
        // A delay of 0 takes the selection without waiting for a fetch, which leaves one to
        // release.
        const PasteResult result = paste(x, 0s);
        x.calls.clear();
        result.release(x);
        EXPECT_EQ(x.calls, (std::vector<std::string>{"give up", "destroy " + std::to_string(owner_window), "flush"}));
        EXPECT_EQ(x.owner_now, 0u);
    }
    {
        FakeX11 x;
        const PasteResult result = paste(x, 0s);
        // Giving up now would take the selection away from its new owner, so release() has to
        // compare the owner first and destroy just its own window.
        x.owner_now = other_client_window;  // someone else owns it now
        x.calls.clear();
        result.release(x);
        EXPECT_EQ(x.calls, (std::vector<std::string>{"destroy " + std::to_string(owner_window), "flush"}));
        EXPECT_EQ(x.owner_now, other_client_window);
    }
    {
        FakeX11 x;
        // Nothing was taken, so release() must not send a single request, not even a flush.
        x.native = false;
        const PasteResult result = paste(x);
        x.calls.clear();
        result.release(x);
        EXPECT_TRUE(x.calls.empty());
    }
}

// --- autotype ----------------------------------------------------------------

constexpr std::uint8_t tab_code = 23;
constexpr XId utf8_atom = 88;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

struct AutotypeRun {
    PasteResult result;
    bool wiped = false;
};

// Types "me", Tab, "pw" into app_window. Only the Tab keycode is filled in, as this sequence
// presses no other key besides the paste chord. Emptied steps are taken as the sign that the
// sequence was wiped, whatever the outcome.
AutotypeRun autotype(FakeX11& x, std::chrono::seconds delay = 1s) {
    SecretBuffer login = make_secret("me");
    SecretBuffer pass = make_secret("pw");
    AutotypeSequence sequence = login_tab_password(login.bytes(), pass.bytes());
    AutotypeRun run;
    run.result = autotype_into(x, app_window, false, AutotypeKeycodes{tab_code, 0, 0}, delay, sequence);
    run.wiped = sequence.steps.empty();
    return run;
}

TEST(X11Autotype, PastesTheLoginPressesTabAndPastesThePassword) {
    FakeX11 x;
    // The window fetches the login; behind that fetch the server has queued
    // the SelectionClear that giving the login's selection up causes, and a
    // late request of another client for the old selection.
    x.request(app_window, utf8_atom);
    // This event ends a serving loop, as StopsOfTheServingLoop shows. It has to be drained between
    // the two pastes, or the password's loop would stop on the loss of the login's selection.
    x.push_event({X11Event::Kind::LostSelection, 0, clipboard_atom, 0, 0});
    x.request(other_client_window, utf8_atom);
    // Tab moves the window's focus to its password field, which then
    // fetches the second paste.
    x.on_key = [](FakeX11& fake, std::uint8_t code, bool pressed) {
        // Queued on the release of Tab, after the leftovers of the login were drained. A password
        // request queued up front would be refused along with them.
        if (code == tab_code && !pressed) fake.request(app_window, utf8_atom);
    };
    const AutotypeRun run = autotype(x);
    EXPECT_EQ(run.result.outcome, DeliveryOutcome::Delivered);
    EXPECT_TRUE(run.wiped);
    // Positions 0 to 3 are the login's chord, 4 and 5 are Tab, 6 to 9 the password's chord.
    // Outcomes relies on this numbering for failing_key_event.
    EXPECT_EQ(x.keys, (std::vector<std::string>{"+37", "+55", "-55", "-37", "+23", "-23", "+37", "+55", "-55",
                                                "-37"}));
    ASSERT_EQ(x.served_secrets.size(), 2u);
    EXPECT_EQ(text_of(x.served_secrets[0]), "me");
    EXPECT_EQ(text_of(x.served_secrets[1]), "pw");
    // The late request was refused (property None), not served.
    const std::vector<std::string> expected_tail{
        "give up",
        "destroy " + std::to_string(owner_window),
        "flush",
        "sync",
        "serve " + std::to_string(other_client_window) + " " + std::to_string(utf8_atom),
        "focus"};
    // The first "give up" belongs to the login. The sync after it brings in the events that the
    // change of owner caused, so they can be cleared before the focus is read again for Tab.
    const auto give_up = std::find(x.calls.begin(), x.calls.end(), "give up");
    ASSERT_NE(give_up, x.calls.end());
    EXPECT_EQ(std::vector<std::string>(give_up, give_up + 6), expected_tail);
    // The result is the password's selection, for release.
    EXPECT_EQ(run.result.owner, owner_window);
    EXPECT_EQ(x.owner_now, owner_window);
}

// Each step needs the one before it: no Tab until the login was fetched, no password until Tab
// went through and the focus still holds. A failure before anything is offered is NotDelivered;
// the later ones are Unverified, because the login may have arrived.
TEST(X11Autotype, Outcomes) {
    struct Case {
        const char* what;
        // A std::function rather than a plain function pointer, because some setups capture the
        // helper lambdas below.
        std::function<void(FakeX11&)> setup;
        DeliveryOutcome outcome;
        std::vector<std::string> served;
        // Whether a press of Tab was attempted; a press that failed counts as well.
        bool tab;
    };
    const auto login_fetched = [](FakeX11& x) { x.request(app_window, utf8_atom); };
    const auto password_fetched_after_tab = [](FakeX11& x) {
        x.on_key = [](FakeX11& fake, std::uint8_t code, bool pressed) {
            if (code == tab_code && !pressed) fake.request(app_window, utf8_atom);
        };
    };
    const std::vector<Case> cases{
        {"focus elsewhere when the picker closed",
         [](FakeX11& x) { x.focus_answers = {other_client_window}; },
         DeliveryOutcome::NotDelivered,
         {},
         false},
        {"the login is never fetched", [](FakeX11&) {}, DeliveryOutcome::Unverified, {}, false},
        {"focus moves after the login, before Tab",
         [&](FakeX11& x) {
             login_fetched(x);
             password_fetched_after_tab(x);
             // Read before the login's chord (twice), then before Tab.
             x.focus_answers = {app_window, app_window, other_client_window};
         },
         DeliveryOutcome::Unverified,
         {"me"},
         false},
        {"Tab cannot be pressed",
         [&](FakeX11& x) {
             login_fetched(x);
             password_fetched_after_tab(x);
             // The login's chord takes events 0 to 3, so event 4 is the press of Tab. It fails,
             // and the password is not pasted.
             x.failing_key_event = 4;
         },
         DeliveryOutcome::Unverified,
         {"me"},
         true},
        {"the password is never fetched", login_fetched, DeliveryOutcome::Unverified, {"me"}, true},
        {"focus moves after Tab, before the password's chord",
         [&](FakeX11& x) {
             login_fetched(x);
             password_fetched_after_tab(x);
             // Two reads for the login, one before Tab, and the fourth, before the password's
             // chord, finds another window. The application's request is already queued by then,
             // yet the password is not handed out, unlike a single paste, which still serves its
             // copy.
             x.focus_answers = {app_window, app_window, app_window, other_client_window};
         },
         DeliveryOutcome::Unverified,
         {"me"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeX11 x;
        c.setup(x);
        const AutotypeRun run = autotype(x);
        EXPECT_EQ(run.result.outcome, c.outcome);
        EXPECT_TRUE(run.wiped);
        std::vector<std::string> served;
        for (const auto& secret : x.served_secrets) served.push_back(text_of(secret));
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(std::find(x.keys.begin(), x.keys.end(), "+23") != x.keys.end(), c.tab);
        // Every key pressed is released (a press that failed was never down).
        const auto presses =
            std::count_if(x.keys.begin(), x.keys.end(), [](const std::string& k) { return k[0] == '+'; });
        const auto releases =
            std::count_if(x.keys.begin(), x.keys.end(), [](const std::string& k) { return k[0] == '-'; });
        // With the failed Tab, the presses are +37, +55 and +23 and the releases -55 and -37: 3
        // less the failed one equals 2.
        EXPECT_EQ(presses - (x.failing_key_event ? 1 : 0), releases);
    }
}

}  // namespace
}  // namespace quillet
