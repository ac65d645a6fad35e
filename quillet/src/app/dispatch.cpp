#include "dispatch.hpp"

#include <utility>

#include "clipboard.hpp"

namespace quillet {

namespace {

using std::chrono::seconds;

bool known(DisplayKind display) { return display != DisplayKind::UnknownDisplay; }

bool is_autotype(const PickerResult& result) {
    return result.kind == PickerResult::Kind::Autotype;
}

// Every secret of a result, after its delivery attempt.
void wipe(PickerResult& result) {
    result.secret.release();
    result.autotype.clear();
}

// A copy that is the whole delivery (clipboard mode, Ctrl+C): it went
// through, or nothing did.
DeliveryOutcome copied_outcome(CopyOutcome copied) {
    return copied == CopyOutcome::Copied ? DeliveryOutcome::Delivered : DeliveryOutcome::NotDelivered;
}

// A copy standing in for a paste that had no window to go to: the secret
// waits in the clipboard, pasted nowhere that could be checked.
DeliveryOutcome left_in_clipboard(CopyOutcome copied) {
    return copied == CopyOutcome::Copied ? DeliveryOutcome::Unverified : DeliveryOutcome::NotDelivered;
}

// A paste with no window to go to: the secret (for an autotype, the
// password alone, when the entry has one) waits in the clipboard.
DeliveryOutcome password_left_in_clipboard(Clipboard& clipboard, PickerResult& result) {
    if (result.secret.empty()) return DeliveryOutcome::NotDelivered;
    return left_in_clipboard(copy_standard_retained(clipboard, result.secret));
}

class Dispatch {
public:
    Dispatch(DisplayKind display, const Options& options, const DispatchServices& services)
        : display_(display), options_(options), services_(services) {}

    void run(DeliveryMode mode) {
        switch (mode) {
            case DeliveryMode::HyprlandTyping: hyprland_typing(); return;
            case DeliveryMode::HyprlandPaste: hyprland_paste(); return;
            case DeliveryMode::SwayTyping: sway_typing(); return;
            case DeliveryMode::X11Paste: x11_paste(); return;
            case DeliveryMode::CompositorPaste: compositor_paste(); return;
            case DeliveryMode::Clipboard: clipboard(); return;
            case DeliveryMode::RefuseUnverified: services_.report(kMessageUnverifiedSession); return;
            case DeliveryMode::RefuseX11: services_.report(kMessageX11NeedsPaste); return;
        }
    }

private:
    // The picker's choice when it may be delivered: a present result and no
    // window left. Anything else is wiped here and gives nothing.
    std::optional<PickerResult> run_picker(const WindowWords& window = {}) {
        PickerRun run = services_.run_picker(window);
        if (!run.result || !run.windows_closed) {
            if (run.result) wipe(*run.result);
            return std::nullopt;
        }
        return std::move(run.result);
    }

    // Ctrl+C in the picker: the whole entry goes to the clipboard of
    // `display` for "--copy-delay", never typed.
    DeliveryOutcome copy_whole_entry(PickerResult& result, DisplayKind display) {
        return copied_outcome(
            services_.copy_via_display(result.secret, options_.copy_delay.value_or(kDefaultDelay), display));
    }

    void report(DeliveryOutcome outcome) {
        if (outcome != DeliveryOutcome::Delivered) services_.report_delivery_failure(outcome);
    }

    // The X11 paste of a first line or an autotype; the result is kept in
    // the target for `release_paste`.
    static DeliveryOutcome x11_delivery(CapturedX11Window& target, PickerResult& result) {
        if (is_autotype(result)) return target.autotype_paste_after_close(result.autotype);
        return target.paste_after_close(result.secret.bytes());
    }

    // A compositor paste of a first line or an autotype.
    DeliveryOutcome compositor_paste_of(const CompositorWindow& window, PickerResult& result, Clipboard& clipboard) {
        if (is_autotype(result)) {
            return window.autotype_paste_after_close(result.autotype, result.secret.bytes(), clipboard,
                                                     options_.shortcut);
        }
        return window.paste_after_close(result.secret.bytes(), clipboard, options_.shortcut);
    }

    // Hyprland modes pass the Wayland clipboard when the display is unknown.
    DisplayKind hyprland_display() const {
        return known(display_) ? display_ : DisplayKind::WaylandDisplay;
    }

    void hyprland_typing() { typing(services_.backends.capture_hyprland(), hyprland_display()); }

    void hyprland_paste() {
        auto clipboard = services_.make_clipboard(hyprland_display(), options_.paste_delay.value_or(kDefaultDelay));
        auto window = services_.backends.capture_hyprland();
        std::optional<DeliveryOutcome> outcome;
        std::optional<PickerResult> result = run_picker(window ? window->window_words() : WindowWords{});
        if (result) {
            if (result->kind == PickerResult::Kind::WholeEntry) {
                outcome = copy_whole_entry(*result, hyprland_display());
            } else if (window) {
                outcome = compositor_paste_of(*window, *result, *clipboard);
            } else {
                outcome = password_left_in_clipboard(*clipboard, *result);
            }
            wipe(*result);
        }
        window.reset();
        if (outcome) report(*outcome);
        clipboard->expire_all();
        clipboard.reset();
    }

    void sway_typing() { typing(services_.backends.capture_sway(), DisplayKind::WaylandDisplay); }

    // The typing modes: a whole entry goes to the clipboard of `display`,
    // a first line is typed into the captured window.
    void typing(std::unique_ptr<CompositorWindow> window, DisplayKind display) {
        if (!window) {
            services_.report(kMessageUnverifiedSession);
            return;
        }
        std::optional<DeliveryOutcome> outcome;
        std::optional<PickerResult> result = run_picker(window->window_words());
        if (result) {
            if (result->kind == PickerResult::Kind::WholeEntry) {
                outcome = copy_whole_entry(*result, display);
            } else if (is_autotype(*result)) {
                outcome = window->autotype_after_close(result->autotype);
            } else {
                outcome = window->send_after_close(result->secret.bytes());
            }
            wipe(*result);
        }
        window.reset();
        if (outcome) report(*outcome);
    }

    void x11_paste() {
        auto target = services_.backends.capture_x11(options_.paste_delay.value_or(kDefaultDelay), options_.shortcut);
        if (!target) {
            services_.report(kMessageUnverifiedSession);
            return;
        }
        std::optional<PickerResult> result = run_picker(target->window_words());
        if (result) {
            if (result->kind == PickerResult::Kind::WholeEntry) {
                report(copy_whole_entry(*result, DisplayKind::X11Display));
            } else {
                // The selection goes before the error window opens: a
                // reader would otherwise hang on an owner that no longer
                // answers until the window is closed.
                const DeliveryOutcome pasted = x11_delivery(*target, *result);
                target->release_paste();
                report(pasted);
            }
            wipe(*result);
        }
        target.reset();
    }

    void compositor_paste() {
        const seconds paste_delay = options_.paste_delay.value_or(kDefaultDelay);
        auto clipboard = services_.make_clipboard(display_, paste_delay);
        std::unique_ptr<CapturedX11Window> x11_target;
        std::unique_ptr<CompositorWindow> sway_target;
        if (display_ == DisplayKind::X11Display) {
            x11_target = services_.backends.capture_x11(paste_delay, options_.shortcut);
        } else {
            sway_target = services_.backends.capture_sway();
        }

        WindowWords window;
        if (x11_target) window = x11_target->window_words();
        if (sway_target) window = sway_target->window_words();
        std::optional<PickerResult> result = run_picker(window);
        if (result) {
            if (result->kind == PickerResult::Kind::WholeEntry) {
                report(copy_whole_entry(*result, display_));
            } else if (x11_target) {
                const DeliveryOutcome pasted = x11_delivery(*x11_target, *result);
                x11_target->release_paste();
                report(pasted);
            } else if (sway_target) {
                report(compositor_paste_of(*sway_target, *result, *clipboard));
            } else {
                report(password_left_in_clipboard(*clipboard, *result));
            }
            wipe(*result);
        }
        clipboard->expire_all();
        x11_target.reset();
        sway_target.reset();
        clipboard.reset();
    }

    void clipboard() {
        std::optional<PickerResult> result = run_picker();
        if (!result) return;
        DeliveryOutcome outcome = DeliveryOutcome::NotDelivered;
        if (result->kind == PickerResult::Kind::WholeEntry) {
            outcome = copy_whole_entry(*result, display_);
        } else {
            if (is_autotype(*result) && services_.note) services_.note(kMessageAutotypeClipboard);
            // An autotype of an entry without a password has nothing to copy.
            if (!result->secret.empty()) {
                outcome = copied_outcome(services_.copy_via_display(
                    result->secret, options_.clipboard_delay.value_or(kDefaultDelay), display_));
            }
        }
        wipe(*result);
        report(outcome);
    }

    DisplayKind display_;
    const Options& options_;
    const DispatchServices& services_;
};

}  // namespace

DeliveryMode choose_mode(SessionKind session, bool paste, bool clipboard, DisplayKind display) {
    switch (session) {
        case SessionKind::Hyprland:
            if (paste) return DeliveryMode::HyprlandPaste;
            if (clipboard) return DeliveryMode::Clipboard;
            return DeliveryMode::HyprlandTyping;
        case SessionKind::Sway:
            if (paste) return known(display) ? DeliveryMode::CompositorPaste : DeliveryMode::RefuseUnverified;
            if (clipboard) return known(display) ? DeliveryMode::Clipboard : DeliveryMode::RefuseUnverified;
            return DeliveryMode::SwayTyping;
        case SessionKind::NativeX11:
            if (paste) return DeliveryMode::X11Paste;
            if (clipboard) return known(display) ? DeliveryMode::Clipboard : DeliveryMode::RefuseUnverified;
            return DeliveryMode::RefuseX11;
        case SessionKind::Unsupported:
            if (paste && known(display)) return DeliveryMode::CompositorPaste;
            if (!paste && clipboard && known(display)) return DeliveryMode::Clipboard;
            return DeliveryMode::RefuseUnverified;
    }
    return DeliveryMode::RefuseUnverified;
}

void dispatch(SessionKind session, DisplayKind display, const Options& options,
              const DispatchServices& services) {
    const DeliveryMode mode =
        choose_mode(session, options.paste_delay.has_value(), options.clipboard_delay.has_value(), display);
    // The Hyprland clipboard mode uses the Wayland display when the display
    // kind is unknown.
    const DisplayKind effective =
        (session == SessionKind::Hyprland && !known(display)) ? DisplayKind::WaylandDisplay : display;
    Dispatch(effective, options, services).run(mode);
}

}  // namespace quillet
