// A clipboard copy that is read once and says when: the login of a Wayland
// autotype paste. The password may only replace the login in the clipboard
// once the window has read the login; a window still handling its paste
// chord when the password arrives would paste the password into the login
// field, in plain sight.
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
    // Waits at most `limit` for the copy to be read once; true when it was.
    // Either way the copy is gone from the clipboard afterwards.
    [[nodiscard]] virtual bool wait_fetched(std::chrono::milliseconds limit) = 0;
};

// `wl-copy --foreground --paste-once`: the tool serves exactly one paste
// request and then exits, so its successful exit is the read.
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
