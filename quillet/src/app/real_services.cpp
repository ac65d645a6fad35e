// The real services of the dispatch: the picker window, the clipboard, the
// error window and the captures of the Hyprland, Sway and X11 backends.
#include <memory>

#include "real_services.hpp"

#include "clipboard.hpp"
#include "data_control.hpp"
#include "delivery.hpp"
#include "error_window.hpp"
#include "hyprland_input.hpp"
#include "picker_window.hpp"
#include "sway_input.hpp"
#include "user_message.hpp"
#include "x11_input.hpp"
#include "x11_selection_owner.hpp"

namespace quillet {

namespace {

// OriginalWindow (Hyprland) or SwayTarget, as the dispatch holds it.
template <class Target>
std::unique_ptr<CompositorWindow> capture_compositor() {
    auto target = Target::capture();
    if (!target) return nullptr;
    return std::make_unique<Target>(std::move(*target));
}

// X11Target behind the dispatch's seam: keeps the PasteResult of the paste
// until the dispatch releases it, and closes the display when destroyed.
class X11Captured final : public CapturedX11Window {
public:
    explicit X11Captured(X11Target target) : target_(std::move(target)) {}
    X11Captured(const X11Captured&) = delete;
    X11Captured& operator=(const X11Captured&) = delete;
    ~X11Captured() override {
        release_paste();
        target_.close();
    }

    DeliveryOutcome paste_after_close(std::span<std::uint8_t> secret) override {
        release_paste();
        pasted_ = target_.paste_after_close(secret);
        return pasted_->outcome;
    }

    DeliveryOutcome autotype_paste_after_close(AutotypeSequence& sequence) override {
        release_paste();
        pasted_ = target_.autotype_paste_after_close(sequence);
        return pasted_->outcome;
    }

    [[nodiscard]] WindowWords window_words() const override { return target_.window_words(); }

    void release_paste() override {
        if (pasted_) pasted_->release(target_);
        pasted_.reset();
    }

private:
    X11Target target_;
    std::optional<PasteResult> pasted_;
};

std::unique_ptr<CapturedX11Window> capture_x11(std::chrono::seconds paste_delay,
                                               std::optional<PasteShortcut> shortcut) {
    std::optional<X11Target> target = X11Target::capture(paste_delay, shortcut);
    if (!target) return nullptr;
    return std::make_unique<X11Captured>(std::move(*target));
}

}  // namespace

DispatchServices real_dispatch_services() {
    return real_dispatch_services(std::nullopt);
}

DispatchServices real_dispatch_services(std::optional<ItemChoice> enter_item, PickerContext context) {
    DispatchServices services;
    services.backends.capture_hyprland = capture_compositor<OriginalWindow>;
    services.backends.capture_sway = capture_compositor<SwayTarget>;
    services.backends.capture_x11 = capture_x11;
    services.run_picker = [enter_item = std::move(enter_item),
                           context = std::move(context)](const WindowWords& window) {
        PickerContext with_window = context;
        with_window.window = window;
        return run_picker(enter_item, std::move(with_window));
    };
    services.make_clipboard = [](DisplayKind display, std::chrono::seconds retain_for) {
        return std::make_unique<DisplayClipboard>(display, retain_for, real_selection_owners());
    };
    services.copy_via_display = [](SecretBuffer& secret, std::chrono::seconds delay, DisplayKind display) {
        return copy_via_display(secret, delay, display, real_selection_owners());
    };
    services.report = report_message;
    services.report_delivery_failure = show_delivery_failure;
    services.note = [](std::string_view message) { write_user_message(message); };
    return services;
}

SelectionOwners real_selection_owners() {
    return [](DisplayKind display) -> std::unique_ptr<SelectionOwner> {
        if (display == DisplayKind::X11Display) return open_x11_selection_owner();
        if (display == DisplayKind::WaylandDisplay) return open_data_control_owner();
        return nullptr;
    };
}

}  // namespace quillet
