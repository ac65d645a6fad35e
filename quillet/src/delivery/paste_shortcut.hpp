// The paste chord every paste path sends, and how it is chosen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

class PasteShortcut {
public:
    enum Chord : std::uint8_t {
        CtrlV = 0,       // Ctrl+V
        CtrlShiftV = 1,  // Ctrl+Shift+V
    };

    constexpr PasteShortcut(Chord chord) noexcept : chord_(chord) {}  // NOLINT(google-explicit-constructor)

    // "ctrl+v" or "ctrl+shift+v", ASCII letters in any case, nothing else.
    [[nodiscard]] static std::optional<PasteShortcut> parse(std::string_view text);

    [[nodiscard]] constexpr Chord chord() const noexcept { return chord_; }
    // "CtrlV" or "CtrlShiftV", for log lines.
    [[nodiscard]] std::string_view debug_name() const noexcept;

    friend constexpr bool operator==(PasteShortcut, PasteShortcut) noexcept = default;

private:
    Chord chord_;
};

// A window class with its ASCII letters in lower case (classes differ in
// case between toolkits and X11).
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Terminal emulators take Ctrl+Shift+V, everything else Ctrl+V.
PasteShortcut shortcut_for_class(std::string_view window_class);

}  // namespace quillet
