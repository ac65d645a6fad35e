// The real services of the dispatch. Each delivery backend wires its capture
// in here once it works; until then its capture behaves as one that fails,
// and the dispatch's fallbacks apply.
#include <memory>

#include "clipboard.hpp"
#include "delivery.hpp"
#include "dispatch.hpp"
#include "picker_window.hpp"

namespace quillet {

namespace {

std::unique_ptr<CapturedHyprlandWindow> capture_hyprland() { return nullptr; }

std::unique_ptr<CapturedSwayWindow> capture_sway() { return nullptr; }

std::unique_ptr<CapturedX11Window> capture_x11(std::chrono::seconds /*paste_delay*/,
                                               std::optional<PasteShortcut> /*shortcut*/) {
    return nullptr;
}

}  // namespace

DispatchServices real_dispatch_services() {
    DispatchServices services;
    services.backends.capture_hyprland = capture_hyprland;
    services.backends.capture_sway = capture_sway;
    services.backends.capture_x11 = capture_x11;
    services.run_picker = run_picker;
    services.make_clipboard = [](DisplayKind display, std::chrono::seconds retain_for) {
        return std::make_unique<DisplayClipboard>(display, retain_for);
    };
    services.copy_via_display = copy_via_display;
    services.report = report_message;
    services.report_delivery_failure = show_delivery_failure;
    return services;
}

}  // namespace quillet
