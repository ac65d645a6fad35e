// The delivery dispatch: chooses a delivery mode from the session, the
// display and the options, captures the original window before the picker
// opens, runs the picker, delivers once, reports, wipes and cleans up.
//
// Everything the dispatch reaches outside itself goes through
// `DispatchServices`, so the mode table can run against recording doubles.
// `real_dispatch_services` (real_services.cpp) wires the real backends,
// picker, clipboard and error window.
//
// A delivery's `DeliveryOutcome` goes to `report_delivery_failure` as the
// backend returned it; a clipboard copy standing in for a delivery becomes
// one by `copied_outcome`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "clipboard.hpp"
#include "compositor_window.hpp"
#include "options.hpp"
#include "paste_shortcut.hpp"
#include "picker_result.hpp"
#include "delivery_types.hpp"

namespace quillet {

// A focused native X11 window with its open display connection
// (X11Target). Destroying it closes the display connection.
class CapturedX11Window {
public:
    virtual ~CapturedX11Window() = default;
    // X11Target::paste_after_close; the PasteResult is kept inside until
    // `release_paste`. Overwrites `secret` with zeros before it returns.
    [[nodiscard]] virtual DeliveryOutcome paste_after_close(std::span<std::uint8_t> secret) = 0;
    // X11Target::autotype_paste_after_close, kept the same way. Drops the
    // sequence before it returns.
    [[nodiscard]] virtual DeliveryOutcome autotype_paste_after_close(AutotypeSequence& sequence) = 0;
    // PasteResult::release with the kept result (gives up the selection).
    // Does nothing when no paste was made.
    virtual void release_paste() = 0;
    // The window's class and title as captured.
    [[nodiscard]] virtual WindowWords window_words() const { return {}; }
};

// The capture side of the delivery backends. A capture that fails, or a
// backend that is not built in, gives nullptr.
struct DeliveryBackends {
    std::function<std::unique_ptr<CompositorWindow>()> capture_hyprland;
    std::function<std::unique_ptr<CompositorWindow>()> capture_sway;
    std::function<std::unique_ptr<CapturedX11Window>(std::chrono::seconds paste_delay,
                                                     std::optional<PasteShortcut> shortcut)>
        capture_x11;
};

struct DispatchServices {
    DeliveryBackends backends;
    // run_picker: the GTK picker and its main loop, told what the captured
    // window showed (empty when nothing was captured).
    std::function<PickerRun(const WindowWords&)> run_picker;
    // A DisplayClipboard for a known display kind and the retention delay.
    std::function<std::unique_ptr<RetainingClipboard>(DisplayKind, std::chrono::seconds)> make_clipboard;
    // copy_via_display; wipes the secret.
    std::function<CopyOutcome(SecretBuffer&, std::chrono::seconds, DisplayKind)> copy_via_display;
    // Writes "quillet: " + message to standard error and shows it in the
    // error window (show_error_window); returns when the window is closed.
    std::function<void(std::string_view)> report;
    // show_delivery_failure: reports a delivery that did not go through.
    std::function<void(DeliveryOutcome)> report_delivery_failure;
    // Writes "quillet: " + message to standard error only, for what the
    // user should know but need not confirm. May be empty.
    std::function<void(std::string_view)> note;
};

inline constexpr std::string_view kMessageAutotypeClipboard =
    "autotype in clipboard mode copies the password alone; the login is not copied.";

// The delivery modes of the mode table.
enum class DeliveryMode : std::uint8_t {
    HyprlandTyping,
    HyprlandPaste,
    SwayTyping,
    X11Paste,
    CompositorPaste,
    Clipboard,
    RefuseUnverified,  // message S
    RefuseX11,         // message X
};

DeliveryMode choose_mode(SessionKind session, bool paste, bool clipboard, DisplayKind display);

inline constexpr std::string_view kMessageUnverifiedSession =
    "quillet supports the tested Hyprland and Sway setups and native X11 with --paste; this session could "
    "not be verified, so nothing was copied or typed.";
inline constexpr std::string_view kMessageX11NeedsPaste =
    "Native X11 automatic paste requires --paste; select an entry to copy manually, or relaunch with --paste.";

// Runs one whole delivery: mode, capture, picker, delivery, report,
// expiry, release. Never throws; every outcome is reported through
// `services`.
void dispatch(SessionKind session, DisplayKind display, const Options& options,
              const DispatchServices& services);

}  // namespace quillet
