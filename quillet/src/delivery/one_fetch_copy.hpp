// A clipboard copy that is read once: the login of a Wayland autotype
// paste. It keeps the login on offer only until one client has read it.
// Which client read it is not known: a clipboard manager reads every new
// copy at once, so a read is never proof that the window took the login.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "delivery_types.hpp"
#include "tool.hpp"

namespace quillet {

class FetchedClipboard : public Clipboard {
public:
    // Waits at most `limit` for the copy to be read once, by any client;
    // true when it was. Either way the copy is gone from the clipboard
    // afterwards.
    [[nodiscard]] virtual bool wait_fetched(std::chrono::milliseconds limit) = 0;
};

// `wl-copy --foreground --paste-once`: the tool serves exactly one paste
// request, from whichever client asks first, and then exits; it also exits
// when another client replaces the selection.
class OneFetchCopy final : public FetchedClipboard {
public:
    OneFetchCopy() = default;
    // Ends a tool that still serves and waits for it.
    ~OneFetchCopy() override;
    OneFetchCopy(const OneFetchCopy&) = delete;
    OneFetchCopy& operator=(const OneFetchCopy&) = delete;

    // Empties the clipboard, starts the tool with the bytes on its standard
    // input and returns once the clipboard offers them (`wl-paste
    // --list-types`, which is no read), all within 3 seconds. A copy still
    // served is ended first.
    [[nodiscard]] CopyOutcome copy(std::span<const std::uint8_t> secret) override;
    // Ends the tool at once, which empties the clipboard if it still held
    // the copy.
    void clear() override;
    [[nodiscard]] bool wait_fetched(std::chrono::milliseconds limit) override;

private:
    void end_tool() noexcept;

    std::optional<tool::Tool> tool_;
};

}  // namespace quillet
