/*
 * Chooses a paste chord from its spelled-out name or from a window class, folding either with
 * `ascii_lower` first because the literals compared against are lower case.
 */
#include "paste_shortcut.hpp"

#include <array>
#include <string>

namespace quillet {

std::string ascii_lower(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        // Other bytes, UTF-8 sequences included, stay as they are, whatever the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

namespace {

// Checked in this order; a class containing any of them is a terminal.
constexpr std::array<std::string_view, 6> terminal_classes{
    "foot", "kitty", "alacritty", "wezterm", "konsole", "terminal"};

}  // namespace

std::optional<PasteShortcut> PasteShortcut::parse(std::string_view text) {
    const std::string folded = ascii_lower(text);
    // The whole text must match: "Ctrl+V" is accepted, "ctrl + v" is not.
    if (folded == "ctrl+v") return PasteShortcut::CtrlV;
    if (folded == "ctrl+shift+v") return PasteShortcut::CtrlShiftV;
    return std::nullopt;
}

std::string_view PasteShortcut::debug_name() const noexcept {
    return chord_ == CtrlShiftV ? "CtrlShiftV" : "CtrlV";
}

PasteShortcut shortcut_for_class(std::string_view window_class) {
    const std::string folded = ascii_lower(window_class);
    for (std::string_view terminal : terminal_classes) {
        // A substring is enough: "Gnome-terminal" matches "terminal", while an empty class matches
        // nothing and gets Ctrl+V.
        if (folded.find(terminal) != std::string::npos) return PasteShortcut::CtrlShiftV;
    }
    return PasteShortcut::CtrlV;
}

}  // namespace quillet
