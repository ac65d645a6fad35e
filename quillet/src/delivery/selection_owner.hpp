// A clipboard copy that quillet serves itself, on a display connection of
// its own: it owns the selections, offers the secret as text beside the
// password-manager hint that clipboard managers honour by keeping the copy
// out of their history, and knows from the display's own events when
// another client has taken a selection over. When the serving ends, it gives
// up only what is still its own, so a user's later copy is never touched and
// nothing is read back.
//
// The X11 owner lives in x11/, the Wayland one (data-control) in wayland/;
// the program picks one per display (`real_selection_owners`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "delivery_types.hpp"
#include "unique_fd.hpp"

namespace quillet {

enum class Selection : std::uint8_t {
    Clipboard,  // "clipboard"
    Primary,    // "primary"
};

// The type clipboard managers look for to keep a copy out of their history,
// and its content.
inline constexpr std::string_view kPasswordManagerHint = "x-kde-passwordManagerHint";
inline constexpr std::string_view kPasswordManagerHintValue = "secret";

class SelectionOwner {
public:
    virtual ~SelectionOwner() = default;

    // Takes each of `selections` with a copy of `secret`, which the owner
    // keeps in wiped memory until it goes. Copied only when every selection
    // was taken; the ones taken are served either way.
    [[nodiscard]] virtual CopyOutcome take(std::span<const std::uint8_t> secret,
                                           std::span<const Selection> selections) = 0;
    // Answers requests until `deadline`, until `stop`, or until no selection
    // is its own any more; then gives up every selection still its own.
    virtual void serve_until(std::chrono::steady_clock::time_point deadline) = 0;
    // From any thread: ends `serve_until` at once (or, called before it,
    // makes it end at once).
    virtual void stop() noexcept = 0;
};

// What both owners wait on: their display connection, a stop signal that
// any thread may raise, and the deadline.
class ServingWait {
public:
    ServingWait();  // aborts when no eventfd can be made, as a failed thread start does

    enum class Woken : std::uint8_t { Readable, Stopped, Deadline };
    // Waits until `connection` is readable, the stop is raised or `deadline`
    // has passed; a raised stop wins.
    [[nodiscard]] Woken wait(int connection, std::chrono::steady_clock::time_point deadline) const;
    // Async-signal-safe and thread-safe; stays raised.
    void raise() const noexcept;

private:
    UniqueFd event_;
};

// An owner for the display, or none when the display offers no way of
// serving a selection (a Wayland compositor without data-control): the
// clipboard tools are used then.
using SelectionOwners = std::function<std::unique_ptr<SelectionOwner>(DisplayKind)>;

}  // namespace quillet
