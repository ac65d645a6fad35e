// Small value types shared by the picker core, the dispatch and the delivery
// backends.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace quillet {

// Result of every delivery attempt into the original window.
enum class DeliveryOutcome : std::uint8_t {
    NotDelivered = 0,  // nothing reached the window
    Unverified = 1,    // something may have reached it (partly typed, or left in the clipboard)
    Delivered = 2,
};

// How long a copy stays in the clipboard, or a paste is offered, when the
// command line names no delay.
inline constexpr std::chrono::seconds kDefaultDelay{8};

// Which desktop session quillet runs in, decided once at start.
enum class SessionKind : std::uint8_t {
    Hyprland = 0,
    Sway = 1,
    NativeX11 = 2,
    Unsupported = 3,
};

// Which clipboard tool applies to the display, decided once at start.
enum class DisplayKind : std::uint8_t {
    WaylandDisplay = 0,
    X11Display = 1,
    UnknownDisplay = 2,
};

// Whether a copy reached the clipboard.
enum class CopyOutcome : std::uint8_t {
    Copied = 0,
    Failed = 1,
};

// The standard clipboard as the paste paths use it. Both operations take or
// give nothing secret beyond the bytes handed to `copy`, which the caller
// still owns and wipes.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Puts the secret into the standard clipboard.
    [[nodiscard]] virtual CopyOutcome copy(std::span<const std::uint8_t> secret) = 0;
    // Takes the secret out of the clipboard at once.
    virtual void clear() = 0;
};

// The standard clipboard of the paste paths, with retained copies that
// `expire_all` waits for (DisplayClipboard in the program).
class RetainingClipboard : public Clipboard {
public:
    virtual void expire_all() = 0;
};

}  // namespace quillet
