// A focused window of a Wayland compositor (Hyprland or Sway), captured
// before the picker opened: the four deliveries the dispatch asks of it.
// Destroying it releases the window.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "autotype_sequence.hpp"
#include "delivery_types.hpp"
#include "paste_shortcut.hpp"
#include "window_words.hpp"

namespace quillet {

class CompositorWindow {
public:
    virtual ~CompositorWindow() = default;
    // The window's class (or app_id) and title as captured.
    [[nodiscard]] virtual WindowWords window_words() const { return {}; }

    // Types the secret, or pastes it with the chord (the class's chord when
    // none is given). Both overwrite `secret` with zeros before they return.
    [[nodiscard]] virtual DeliveryOutcome send_after_close(std::span<std::uint8_t> secret) const = 0;
    [[nodiscard]] virtual DeliveryOutcome paste_after_close(std::span<std::uint8_t> secret, Clipboard& clipboard,
                                                            std::optional<PasteShortcut> shortcut) const = 0;

    // Autotype: the sequence typed, or pasted up to its first text; the
    // paste's fallback copies `password` alone (nothing when it is empty).
    // Both drop the sequence and overwrite `password` with zeros before
    // they return.
    [[nodiscard]] virtual DeliveryOutcome autotype_after_close(AutotypeSequence& sequence) const = 0;
    [[nodiscard]] virtual DeliveryOutcome autotype_paste_after_close(AutotypeSequence& sequence,
                                                                     std::span<std::uint8_t> password,
                                                                     Clipboard& clipboard,
                                                                     std::optional<PasteShortcut> shortcut) const = 0;
};

}  // namespace quillet
