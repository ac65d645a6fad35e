// The four deliveries into a captured compositor window, written once for
// Hyprland and Sway. Each starts over after the picker closed: the backend
// re-captures the window and compares it with the one it captured, a
// virtual keyboard is connected to the same compositor process, and the
// secret is typed or pasted with the focus checked before every key. A paste
// that cannot reach the window leaves the secret in the clipboard instead.
//
// A backend supplies only what differs: its re-check, its keyboard
// connection (seat and focus getter), the window's identifier and class,
// and its log records.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compositor_window.hpp"
#include "log.hpp"
#include "wayland_keyboard.hpp"

namespace quillet {

// How long a compositor's IPC socket may take for one read or write.
inline constexpr std::chrono::milliseconds kCompositorIpcTimeout{300};

class CompositorTarget : public CompositorWindow {
public:
    [[nodiscard]] DeliveryOutcome send_after_close(std::span<std::uint8_t> secret) const final;
    [[nodiscard]] DeliveryOutcome paste_after_close(std::span<std::uint8_t> secret, Clipboard& clipboard,
                                                    std::optional<PasteShortcut> shortcut) const final;
    [[nodiscard]] DeliveryOutcome autotype_after_close(AutotypeSequence& sequence) const final;
    [[nodiscard]] DeliveryOutcome autotype_paste_after_close(AutotypeSequence& sequence,
                                                             std::span<std::uint8_t> password,
                                                             Clipboard& clipboard,
                                                             std::optional<PasteShortcut> shortcut) const final;

    // The delivery's name in log records.
    enum class Delivery : std::uint8_t { Type, Paste, AutotypeType, AutotypePaste };
    [[nodiscard]] static std::string_view name_of(Delivery delivery) noexcept;

protected:
    CompositorTarget() = default;
    CompositorTarget(const CompositorTarget&) = default;
    CompositorTarget(CompositorTarget&&) noexcept = default;
    CompositorTarget& operator=(const CompositorTarget&) = default;
    CompositorTarget& operator=(CompositorTarget&&) noexcept = default;
    ~CompositorTarget() override = default;

    // Captures the window again and compares it with this one: the same
    // window of the same compositor process, with nothing else that may hold
    // the keyboard. Otherwise why not, for the log (empty when the capture
    // has said why itself).
    [[nodiscard]] virtual std::expected<void, std::string> recheck() const = 0;
    // A virtual keyboard on this compositor's seat, checking the focus
    // through this backend's focus getter, with `keymap` (XKB text and its
    // NUL; empty: the US keymap).
    [[nodiscard]] virtual std::optional<WaylandKeyboard> connect_keyboard(
        std::span<const std::uint8_t> keymap = {}) const = 0;
    // The window as the focus getter names it.
    [[nodiscard]] virtual std::string focus_id() const = 0;
    // The class (Hyprland) or app_id (Sway) that chooses the paste chord.
    [[nodiscard]] virtual std::string_view chord_class() const = 0;
    // The backend's records at the start and the end of a delivery; `chord`
    // is set for the pastes.
    virtual void note_start(Delivery delivery, std::optional<PasteShortcut> chord) const = 0;
    virtual void note_result(Delivery delivery, DeliveryOutcome outcome) const = 0;
    // The backend's logger: the shared steps log under its target.
    [[nodiscard]] virtual std::shared_ptr<spdlog::logger> backend_logger() const = 0;

private:
    // The re-check, logged under the delivery's name when it fails.
    [[nodiscard]] bool still_there(Delivery delivery) const;
};

}  // namespace quillet
