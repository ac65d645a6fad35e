// The delivery dispatch against recording doubles: the mode table, and for
// every mode the exact order of capture, picker, delivery, wipe, release,
// report and expiry.
#include "dispatch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "options.hpp"

namespace quillet {
namespace {

using std::chrono::seconds;

std::vector<std::string>* journal = nullptr;

void note(std::string event) {
    if (journal != nullptr) journal->push_back(std::move(event));
}

std::string text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void zero(std::span<std::uint8_t> bytes) { std::memset(bytes.data(), 0, bytes.size()); }

// An autotype's steps as "me|<tab>|pw".
std::string steps_of(const AutotypeSequence& sequence) {
    std::string out;
    for (const AutotypeStep& step : sequence.steps) {
        if (!out.empty()) out += "|";
        out += step.kind == AutotypeStep::Kind::Text ? std::string(step.text.view()) : "<key>";
    }
    return out;
}

// Notes "wipe" whenever a SecretBuffer gives its memory back, after
// checking that every byte of it was overwritten.
void* recording_allocate(std::size_t bytes) { return std::malloc(bytes); }
void recording_deallocate(void* block, std::size_t bytes) {
    const auto* data = static_cast<const std::uint8_t*>(block);
    bool zeroed = true;
    for (std::size_t i = 0; i < bytes; ++i) zeroed = zeroed && data[i] == 0;
    note(zeroed ? "wipe" : "FREED UNWIPED");
    std::free(block);
}

const char* name_of(DisplayKind display) {
    switch (display) {
        case DisplayKind::WaylandDisplay: return "wayland";
        case DisplayKind::X11Display: return "x11";
        case DisplayKind::UnknownDisplay: return "unknown";
    }
    return "?";
}

std::string shortcut_name(std::optional<PasteShortcut> shortcut) {
    return shortcut ? std::string(shortcut->debug_name()) : "auto";
}

struct Script {
    bool capture_ok = true;
    DeliveryOutcome outcome = DeliveryOutcome::Delivered;
    bool copy_fails = false;
    bool picker_has_result = true;
    bool windows_closed = true;
    PickerResult::Kind kind = PickerResult::Kind::Password;
    bool no_password = false;  // an autotype of an entry whose line 1 is no password
};

// A captured Hyprland window or Sway target that records every call under
// its name ("hyprland", "sway") and wipes what it is handed.
class RecordingCompositor final : public CompositorWindow {
public:
    RecordingCompositor(const Script& script, std::string name, std::string released)
        : script_(script), name_(std::move(name)), released_(std::move(released)) {}
    ~RecordingCompositor() override { note(released_); }
    WindowWords window_words() const override { return {name_ + "-class", name_ + " title"}; }
    DeliveryOutcome send_after_close(std::span<std::uint8_t> secret) const override {
        note(name_ + " send " + text_of(secret));
        zero(secret);
        return script_.outcome;
    }
    DeliveryOutcome paste_after_close(std::span<std::uint8_t> secret, Clipboard& clipboard,
                                      std::optional<PasteShortcut> shortcut) const override {
        note(name_ + " paste " + text_of(secret) + " " + shortcut_name(shortcut));
        static_cast<void>(clipboard.copy(secret));
        zero(secret);
        return script_.outcome;
    }
    DeliveryOutcome autotype_after_close(AutotypeSequence& sequence) const override {
        note(name_ + " autotype " + steps_of(sequence));
        sequence.clear();
        return script_.outcome;
    }
    DeliveryOutcome autotype_paste_after_close(AutotypeSequence& sequence, std::span<std::uint8_t> password,
                                               Clipboard& clipboard,
                                               std::optional<PasteShortcut> shortcut) const override {
        note(name_ + " autotype paste " + steps_of(sequence) + " " + shortcut_name(shortcut));
        static_cast<void>(clipboard.copy(password));
        sequence.clear();
        zero(password);
        return script_.outcome;
    }

private:
    const Script& script_;
    const std::string name_;
    const std::string released_;
};

class RecordingX11 final : public CapturedX11Window {
public:
    explicit RecordingX11(const Script& script) : script_(script) {}
    ~RecordingX11() override { note("close x11 display"); }
    DeliveryOutcome paste_after_close(std::span<std::uint8_t> secret) override {
        note("x11 paste " + text_of(secret));
        zero(secret);
        return script_.outcome;
    }
    DeliveryOutcome autotype_paste_after_close(AutotypeSequence& sequence) override {
        note("x11 autotype " + steps_of(sequence));
        sequence.clear();
        return script_.outcome;
    }
    void release_paste() override { note("x11 release selection"); }
    WindowWords window_words() const override { return {"x11-class", "x11 title"}; }

private:
    const Script& script_;
};

class RecordingClipboard final : public RetainingClipboard {
public:
    explicit RecordingClipboard(const Script& script) : script_(script) {}
    ~RecordingClipboard() override { note("release clipboard"); }
    CopyOutcome copy(std::span<const std::uint8_t> secret) override {
        note("retained copy " + text_of(secret));
        return script_.copy_fails ? CopyOutcome::Failed : CopyOutcome::Copied;
    }
    void clear() override { note("clipboard clear"); }
    void expire_all() override { note("expire_all"); }

private:
    const Script& script_;
};

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        journal = &events;
        auto& alloc = secret_buffer_detail::allocator();
        saved_allocator = alloc;
        alloc = {recording_allocate, recording_deallocate};

        services.backends.capture_hyprland = [this]() -> std::unique_ptr<CompositorWindow> {
            note("capture hyprland");
            if (!script.capture_ok) return nullptr;
            return std::make_unique<RecordingCompositor>(script, "hyprland", "release hyprland window");
        };
        services.backends.capture_sway = [this]() -> std::unique_ptr<CompositorWindow> {
            note("capture sway");
            if (!script.capture_ok) return nullptr;
            return std::make_unique<RecordingCompositor>(script, "sway", "release sway target");
        };
        services.backends.capture_x11 = [this](seconds delay, std::optional<PasteShortcut> shortcut)
            -> std::unique_ptr<CapturedX11Window> {
            note("capture x11 " + std::to_string(delay.count()) + "s " + shortcut_name(shortcut));
            if (!script.capture_ok) return nullptr;
            return std::make_unique<RecordingX11>(script);
        };
        services.run_picker = [this](const WindowWords& window) {
            note("picker");
            picker_window = window;
            PickerRun run;
            run.windows_closed = script.windows_closed;
            if (script.picker_has_result) {
                PickerResult result;
                result.kind = script.kind;
                result.secret.append(script.kind == PickerResult::Kind::WholeEntry ? "pw\nuser: me" : "pw");
                if (script.kind == PickerResult::Kind::Autotype) {
                    const std::string_view login = "me";
                    result.autotype = login_tab_password(
                        std::span(reinterpret_cast<const std::uint8_t*>(login.data()), login.size()),
                        result.secret.bytes());
                    if (script.no_password) result.secret.release();
                }
                run.result = std::move(result);
            }
            return run;
        };
        services.make_clipboard = [this](DisplayKind display, seconds delay) -> std::unique_ptr<RetainingClipboard> {
            note(std::string("clipboard ") + name_of(display) + " " + std::to_string(delay.count()) + "s");
            return std::make_unique<RecordingClipboard>(script);
        };
        services.copy_via_display = [this](SecretBuffer& secret, seconds delay, DisplayKind display) {
            note("copy_via_display " + std::string(secret.view()) + " " + std::to_string(delay.count()) + "s " +
                 name_of(display));
            secret.clear();
            return script.copy_fails ? CopyOutcome::Failed : CopyOutcome::Copied;
        };
        services.report = [](std::string_view message) {
            if (message == kMessageUnverifiedSession) {
                note("report S");
            } else if (message == kMessageX11NeedsPaste) {
                note("report X");
            } else {
                note("report ?" + std::string(message));
            }
        };
        services.report_delivery_failure = [](DeliveryOutcome outcome) {
            note(outcome == DeliveryOutcome::Unverified ? "report U"
                 : outcome == DeliveryOutcome::NotDelivered ? "report N"
                                                            : "report delivered");
        };
        services.note = [](std::string_view message) { note("note " + std::string(message)); };
    }

    void TearDown() override {
        secret_buffer_detail::allocator() = saved_allocator;
        journal = nullptr;
    }

    std::vector<std::string> run(SessionKind session, DisplayKind display, const Options& options) {
        dispatch(session, display, options, services);
        return events;
    }

    Script script;
    DispatchServices services;
    std::vector<std::string> events;
    WindowWords picker_window{"none", "none"};  // what the picker was last told
    secret_buffer_detail::Allocator saved_allocator{};
};

Options with(std::optional<seconds> paste, std::optional<seconds> clipboard, std::optional<seconds> copy = {},
             std::optional<PasteShortcut> shortcut = {}) {
    return Options{paste, clipboard, copy, shortcut};
}

using V = std::vector<std::string>;
constexpr auto W = DisplayKind::WaylandDisplay;
constexpr auto X = DisplayKind::X11Display;
constexpr auto U = DisplayKind::UnknownDisplay;

TEST(ModeTable, EveryRowOfTheTable) {
    using M = DeliveryMode;
    using S = SessionKind;
    struct Row {
        S session;
        bool paste;
        bool clipboard;
        DisplayKind display;
        M mode;
    };
    const std::vector<Row> rows{
        {S::Hyprland, true, false, W, M::HyprlandPaste},      {S::Hyprland, true, true, U, M::HyprlandPaste},
        {S::Hyprland, false, true, U, M::Clipboard},          {S::Hyprland, false, true, X, M::Clipboard},
        {S::Hyprland, false, false, U, M::HyprlandTyping},    {S::Hyprland, false, false, X, M::HyprlandTyping},
        {S::Sway, true, false, W, M::CompositorPaste},        {S::Sway, true, true, X, M::CompositorPaste},
        {S::Sway, true, false, U, M::RefuseUnverified},       {S::Sway, false, true, W, M::Clipboard},
        {S::Sway, false, true, U, M::RefuseUnverified},       {S::Sway, false, false, U, M::SwayTyping},
        {S::Sway, false, false, W, M::SwayTyping},            {S::NativeX11, true, false, U, M::X11Paste},
        {S::NativeX11, true, true, X, M::X11Paste},           {S::NativeX11, false, true, X, M::Clipboard},
        {S::NativeX11, false, true, W, M::Clipboard},         {S::NativeX11, false, true, U, M::RefuseUnverified},
        {S::NativeX11, false, false, X, M::RefuseX11},        {S::NativeX11, false, false, U, M::RefuseX11},
        {S::Unsupported, true, false, W, M::CompositorPaste}, {S::Unsupported, true, true, X, M::CompositorPaste},
        {S::Unsupported, false, true, X, M::Clipboard},       {S::Unsupported, false, true, W, M::Clipboard},
        {S::Unsupported, true, false, U, M::RefuseUnverified}, {S::Unsupported, false, true, U, M::RefuseUnverified},
        {S::Unsupported, false, false, W, M::RefuseUnverified}, {S::Unsupported, false, false, X, M::RefuseUnverified},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(choose_mode(row.session, row.paste, row.clipboard, row.display), row.mode)
            << "session " << static_cast<int>(row.session) << " paste " << row.paste << " clipboard "
            << row.clipboard << " display " << name_of(row.display);
    }
}

TEST_F(DispatchTest, RefusalsShowTheirMessageWithoutPickerOrCapture) {
    EXPECT_EQ(run(SessionKind::NativeX11, X, with({}, {})), (V{"report X"}));
    events.clear();
    EXPECT_EQ(run(SessionKind::Unsupported, W, with({}, {})), (V{"report S"}));
    events.clear();
    EXPECT_EQ(run(SessionKind::Sway, U, with({}, seconds{3})), (V{"report S"}));
    events.clear();
    EXPECT_EQ(run(SessionKind::Sway, U, with(seconds{3}, {})), (V{"report S"}));
}

TEST_F(DispatchTest, HyprlandTypingDeliversThenWipesReleasesAndReports) {
    const std::vector<std::tuple<DeliveryOutcome, V>> cases{
        {DeliveryOutcome::Delivered, {}},
        {DeliveryOutcome::Unverified, {"report U"}},
        {DeliveryOutcome::NotDelivered, {"report N"}},
    };
    for (const auto& [outcome, report] : cases) {
        events.clear();
        script.outcome = outcome;
        V expected{"capture hyprland", "picker", "hyprland send pw", "wipe", "release hyprland window"};
        expected.insert(expected.end(), report.begin(), report.end());
        EXPECT_EQ(run(SessionKind::Hyprland, W, with({}, {})), expected);
    }
}

// The picker learns the captured window's class and title; the clipboard
// modes capture nothing and tell it nothing.
TEST_F(DispatchTest, ThePickerIsToldTheCapturedWindow) {
    struct Case {
        SessionKind session;
        DisplayKind display;
        Options options;
        bool capture_ok;
        WindowWords told;
    };
    const Case cases[] = {
        {SessionKind::Hyprland, W, with({}, {}), true, {"hyprland-class", "hyprland title"}},
        {SessionKind::Hyprland, W, with(seconds{3}, {}), true, {"hyprland-class", "hyprland title"}},
        {SessionKind::Hyprland, W, with(seconds{3}, {}), false, {}},
        {SessionKind::Sway, W, with({}, {}), true, {"sway-class", "sway title"}},
        {SessionKind::Sway, W, with(seconds{3}, {}), true, {"sway-class", "sway title"}},
        {SessionKind::NativeX11, X, with(seconds{3}, {}), true, {"x11-class", "x11 title"}},
        {SessionKind::Unsupported, X, with(seconds{3}, {}), true, {"x11-class", "x11 title"}},
        {SessionKind::Sway, W, with({}, seconds{3}), true, {}},
    };
    for (const Case& c : cases) {
        script.capture_ok = c.capture_ok;
        picker_window = {"none", "none"};
        run(c.session, c.display, c.options);
        EXPECT_EQ(picker_window.window_class, c.told.window_class);
        EXPECT_EQ(picker_window.title, c.told.title);
    }
}

TEST_F(DispatchTest, HyprlandTypingCaptureFailureRefusesBeforeThePicker) {
    script.capture_ok = false;
    EXPECT_EQ(run(SessionKind::Hyprland, W, with({}, {})), (V{"capture hyprland", "report S"}));
}

TEST_F(DispatchTest, NothingToDeliverAfterEscapeOrWithoutChoice) {
    script.windows_closed = false;  // Escape after a recorded choice
    EXPECT_EQ(run(SessionKind::Hyprland, W, with({}, {})),
              (V{"capture hyprland", "picker", "wipe", "release hyprland window"}));
    events.clear();
    script.windows_closed = true;
    script.picker_has_result = false;
    EXPECT_EQ(run(SessionKind::Sway, W, with({}, {})), (V{"capture sway", "picker", "release sway target"}));
    events.clear();
    EXPECT_EQ(run(SessionKind::NativeX11, X, with({}, seconds{5})), (V{"picker"}));
}

TEST_F(DispatchTest, WholeEntryIsCopiedWithCopyDelayInEveryMode) {
    script.kind = PickerResult::Kind::WholeEntry;
    const std::string copy8w = "copy_via_display pw\nuser: me 8s wayland";
    EXPECT_EQ(run(SessionKind::Hyprland, U, with({}, {})),
              (V{"capture hyprland", "picker", copy8w, "wipe", "release hyprland window"}));
    events.clear();
    EXPECT_EQ(run(SessionKind::Sway, X, with({}, {}, seconds{4})),
              (V{"capture sway", "picker", "copy_via_display pw\nuser: me 4s wayland", "wipe", "release sway target"}));
    events.clear();
    EXPECT_EQ(run(SessionKind::NativeX11, X, with(seconds{2}, {})),
              (V{"capture x11 2s auto", "picker", "copy_via_display pw\nuser: me 8s x11", "wipe", "close x11 display"}));
    events.clear();
    EXPECT_EQ(run(SessionKind::Unsupported, W, with({}, seconds{30}, seconds{3})),
              (V{"picker", "copy_via_display pw\nuser: me 3s wayland", "wipe"}));
    events.clear();
    script.copy_fails = true;
    EXPECT_EQ(run(SessionKind::Unsupported, X, with(seconds{2}, {})),
              (V{"clipboard x11 2s", "capture x11 2s auto", "picker", "copy_via_display pw\nuser: me 8s x11",
                 "report N", "wipe", "expire_all", "close x11 display", "release clipboard"}));
}

TEST_F(DispatchTest, HyprlandPasteWithAndWithoutCapturedWindow) {
    script.outcome = DeliveryOutcome::Unverified;
    EXPECT_EQ(run(SessionKind::Hyprland, U, with(seconds{3}, {}, {}, PasteShortcut::CtrlShiftV)),
              (V{"clipboard wayland 3s", "capture hyprland", "picker", "hyprland paste pw CtrlShiftV",
                 "retained copy pw", "wipe", "release hyprland window", "report U", "expire_all",
                 "release clipboard"}));
    events.clear();
    script.capture_ok = false;
    EXPECT_EQ(run(SessionKind::Hyprland, W, with(seconds{8}, seconds{1})),
              (V{"clipboard wayland 8s", "capture hyprland", "picker", "retained copy pw", "wipe", "report U",
                 "expire_all", "release clipboard"}));
    events.clear();
    script.copy_fails = true;
    EXPECT_EQ(run(SessionKind::Hyprland, W, with(seconds{8}, {})),
              (V{"clipboard wayland 8s", "capture hyprland", "picker", "retained copy pw", "clipboard clear", "wipe",
                 "report N", "expire_all", "release clipboard"}));
}

TEST_F(DispatchTest, SwayTypingReportsOutcomeAfterRelease) {
    script.outcome = DeliveryOutcome::NotDelivered;
    EXPECT_EQ(run(SessionKind::Sway, U, with({}, {})),
              (V{"capture sway", "picker", "sway send pw", "wipe", "release sway target", "report N"}));
    events.clear();
    script.capture_ok = false;
    EXPECT_EQ(run(SessionKind::Sway, W, with({}, {})), (V{"capture sway", "report S"}));
}

TEST_F(DispatchTest, X11PasteReleasesTheSelectionBeforeReporting) {
    script.outcome = DeliveryOutcome::Unverified;
    EXPECT_EQ(run(SessionKind::NativeX11, U, with(seconds{5}, {}, {}, PasteShortcut::CtrlV)),
              (V{"capture x11 5s CtrlV", "picker", "x11 paste pw", "x11 release selection", "report U",
                 "wipe", "close x11 display"}));
    events.clear();
    script.outcome = DeliveryOutcome::Delivered;
    EXPECT_EQ(run(SessionKind::NativeX11, X, with(seconds{5}, {})),
              (V{"capture x11 5s auto", "picker", "x11 paste pw", "x11 release selection", "wipe",
                 "close x11 display"}));
    events.clear();
    script.capture_ok = false;
    EXPECT_EQ(run(SessionKind::NativeX11, X, with(seconds{5}, {})), (V{"capture x11 5s auto", "report S"}));
}

TEST_F(DispatchTest, CompositorPasteOnEachDisplay) {
    script.outcome = DeliveryOutcome::NotDelivered;
    EXPECT_EQ(run(SessionKind::Sway, W, with(seconds{6}, seconds{2}, {}, PasteShortcut::CtrlV)),
              (V{"clipboard wayland 6s", "capture sway", "picker", "sway paste pw CtrlV", "retained copy pw",
                 "report N", "wipe", "expire_all", "release sway target", "release clipboard"}));
    events.clear();
    script.outcome = DeliveryOutcome::Delivered;
    EXPECT_EQ(run(SessionKind::Unsupported, X, with(seconds{6}, {})),
              (V{"clipboard x11 6s", "capture x11 6s auto", "picker", "x11 paste pw", "x11 release selection",
                 "wipe", "expire_all", "close x11 display", "release clipboard"}));
    events.clear();
    script.outcome = DeliveryOutcome::Unverified;
    EXPECT_EQ(run(SessionKind::Unsupported, X, with(seconds{6}, {})),
              (V{"clipboard x11 6s", "capture x11 6s auto", "picker", "x11 paste pw", "x11 release selection",
                 "report U", "wipe", "expire_all", "close x11 display", "release clipboard"}));
}

TEST_F(DispatchTest, CompositorPasteWithoutTargetFallsBackToRetainedCopy) {
    script.capture_ok = false;
    EXPECT_EQ(run(SessionKind::Unsupported, W, with(seconds{8}, {})),
              (V{"clipboard wayland 8s", "capture sway", "picker", "retained copy pw", "report U", "wipe",
                 "expire_all", "release clipboard"}));
    events.clear();
    script.copy_fails = true;
    EXPECT_EQ(run(SessionKind::Sway, X, with(seconds{8}, {})),
              (V{"clipboard x11 8s", "capture x11 8s auto", "picker", "retained copy pw", "clipboard clear",
                 "report N", "wipe", "expire_all", "release clipboard"}));
}

TEST_F(DispatchTest, ClipboardModeUsesClipboardDelayAndReportsOnlyFailure) {
    EXPECT_EQ(run(SessionKind::NativeX11, X, with({}, seconds{2})), (V{"picker", "copy_via_display pw 2s x11", "wipe"}));
    events.clear();
    // Hyprland with an unknown display uses the Wayland clipboard.
    script.copy_fails = true;
    EXPECT_EQ(run(SessionKind::Hyprland, U, with({}, seconds{8})),
              (V{"picker", "copy_via_display pw 8s wayland", "wipe", "report N"}));
}

// Autotype: each mode hands login and password to its backend's autotype,
// and wipes both afterwards; the fallbacks take the password alone.
TEST_F(DispatchTest, AutotypeInTheTypingModes) {
    script.kind = PickerResult::Kind::Autotype;
    const std::vector<std::tuple<DeliveryOutcome, V>> cases{
        {DeliveryOutcome::Delivered, {}},
        {DeliveryOutcome::Unverified, {"report U"}},
        {DeliveryOutcome::NotDelivered, {"report N"}},
    };
    for (const auto& [outcome, report] : cases) {
        script.outcome = outcome;
        events.clear();
        V hyprland{"capture hyprland",       "picker", "hyprland autotype me|<key>|pw", "wipe", "wipe", "wipe",
                   "release hyprland window"};
        hyprland.insert(hyprland.end(), report.begin(), report.end());
        EXPECT_EQ(run(SessionKind::Hyprland, W, with({}, {})), hyprland);
        events.clear();
        V sway{"capture sway", "picker", "sway autotype me|<key>|pw", "wipe", "wipe", "wipe", "release sway target"};
        sway.insert(sway.end(), report.begin(), report.end());
        EXPECT_EQ(run(SessionKind::Sway, W, with({}, {})), sway);
    }
}

TEST_F(DispatchTest, AutotypeInThePasteModes) {
    script.kind = PickerResult::Kind::Autotype;
    script.outcome = DeliveryOutcome::Unverified;
    EXPECT_EQ(run(SessionKind::Hyprland, W, with(seconds{3}, {}, {}, PasteShortcut::CtrlShiftV)),
              (V{"clipboard wayland 3s", "capture hyprland", "picker",
                 "hyprland autotype paste me|<key>|pw CtrlShiftV", "retained copy pw", "wipe", "wipe", "wipe",
                 "release hyprland window", "report U", "expire_all", "release clipboard"}));
    events.clear();
    EXPECT_EQ(run(SessionKind::NativeX11, X, with(seconds{5}, {})),
              (V{"capture x11 5s auto", "picker", "x11 autotype me|<key>|pw", "wipe", "wipe", "x11 release selection",
                 "report U", "wipe", "close x11 display"}));
    events.clear();
    script.outcome = DeliveryOutcome::Delivered;
    EXPECT_EQ(
        run(SessionKind::Sway, W, with(seconds{6}, {}, {}, PasteShortcut::CtrlV)),
        (V{"clipboard wayland 6s", "capture sway", "picker", "sway autotype paste me|<key>|pw CtrlV",
           "retained copy pw", "wipe", "wipe", "wipe", "expire_all", "release sway target", "release clipboard"}));
    events.clear();
    EXPECT_EQ(
        run(SessionKind::Unsupported, X, with(seconds{6}, {})),
        (V{"clipboard x11 6s", "capture x11 6s auto", "picker", "x11 autotype me|<key>|pw", "wipe", "wipe",
           "x11 release selection", "wipe", "expire_all", "close x11 display", "release clipboard"}));
}

TEST_F(DispatchTest, AutotypeWithoutACapturedWindowCopiesThePasswordAlone) {
    script.kind = PickerResult::Kind::Autotype;
    script.capture_ok = false;
    EXPECT_EQ(run(SessionKind::Hyprland, W, with(seconds{8}, {})),
              (V{"clipboard wayland 8s", "capture hyprland", "picker", "retained copy pw", "wipe", "wipe", "wipe",
                 "report U", "expire_all", "release clipboard"}));
    events.clear();
    EXPECT_EQ(run(SessionKind::Unsupported, W, with(seconds{8}, {})),
              (V{"clipboard wayland 8s", "capture sway", "picker", "retained copy pw", "report U", "wipe",
                 "wipe", "wipe", "expire_all", "release clipboard"}));
}

// An entry whose autotype line fills a form without line 1 has no password
// to leave in the clipboard: nothing is copied, and nothing was delivered.
TEST_F(DispatchTest, AutotypeWithoutAPasswordCopiesNothing) {
    script.kind = PickerResult::Kind::Autotype;
    script.no_password = true;
    script.capture_ok = false;
    EXPECT_EQ(run(SessionKind::Hyprland, W, with(seconds{8}, {})),
              (V{"clipboard wayland 8s", "capture hyprland", "picker", "wipe", "wipe", "wipe", "report N",
                 "expire_all", "release clipboard"}));
    events.clear();
    EXPECT_EQ(run(SessionKind::NativeX11, X, with({}, seconds{2})),
              (V{"picker", "wipe", "note " + std::string(kMessageAutotypeClipboard), "wipe", "wipe", "report N"}));
}

TEST_F(DispatchTest, AutotypeInClipboardModeCopiesThePasswordAloneAndSaysSo) {
    script.kind = PickerResult::Kind::Autotype;
    EXPECT_EQ(run(SessionKind::NativeX11, X, with({}, seconds{2})),
              (V{"picker", "note " + std::string(kMessageAutotypeClipboard), "copy_via_display pw 2s x11",
                 "wipe", "wipe", "wipe"}));
    events.clear();
    // Escape after the choice: both secrets wiped, nothing delivered.
    script.windows_closed = false;
    EXPECT_EQ(run(SessionKind::Sway, W, with({}, seconds{2})), (V{"picker", "wipe", "wipe", "wipe"}));
}

}  // namespace
}  // namespace quillet
