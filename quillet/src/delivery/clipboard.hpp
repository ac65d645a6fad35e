// The clipboard: puts a secret into the desktop's clipboard and takes it out
// again. Where the display allows, quillet serves the copy itself
// (selection_owner.hpp), with the password-manager hint; otherwise through
// the external tools `wl-copy` (Wayland) and `xclip` (X11).
//
// Two styles: the clipboard mode (`copy_via_display`: both selections, a
// wait on the calling thread, then both cleared) and the retained copy of the
// paste paths (`DisplayClipboard`: the clipboard selection only, cleared by
// the paste path or by an expiry thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "copy_fingerprint.hpp"
#include "delivery_types.hpp"
#include "secret_buffer.hpp"
#include "selection_owner.hpp"

namespace quillet {

// Which clipboard tool applies, from XDG_SESSION_TYPE, WAYLAND_DISPLAY and
// DISPLAY only.
DisplayKind display_kind();

// Runs the setting tool with the secret on its standard input and waits for
// it. Any kind other than X11Display uses wl-copy.
[[nodiscard]] CopyOutcome set_for_display(DisplayKind display, std::span<const std::uint8_t> secret, Selection selection);

// Runs the clearing tool to completion; failures are ignored.
void clear_for_display(DisplayKind display, Selection selection);

// Clipboard mode: sets both selections, wipes `secret`, sleeps for `delay`
// on the calling thread, then clears each selection that was set and still
// holds the secret (read back and compared). Failed when either set failed.
[[nodiscard]] CopyOutcome copy_via_display(SecretBuffer& secret, std::chrono::seconds delay, DisplayKind display);
// The same with an owner from `owners` where it gives one: both selections
// are served by it for `delay` and given up afterwards unless another client
// has taken them; the tools otherwise.
[[nodiscard]] CopyOutcome copy_via_display(SecretBuffer& secret, std::chrono::seconds delay, DisplayKind display,
                                           const SelectionOwners& owners);

// The retained copy of the paste paths. Each `copy` starts an expiry thread
// that clears the clipboard after `retain_for` unless a later `copy` or
// `clear` has moved the generation counter on, or the clipboard no longer
// holds the copy (the user has copied something else since).
class DisplayClipboard final : public RetainingClipboard {
public:
    // `display` must be WaylandDisplay or X11Display. With `owners`, each
    // copy is served by an owner on a thread of its own for `retain_for`
    // where the display gives one; through the tools otherwise.
    DisplayClipboard(DisplayKind display, std::chrono::seconds retain_for, SelectionOwners owners = {});
    ~DisplayClipboard() override;

    DisplayClipboard(const DisplayClipboard&) = delete;
    DisplayClipboard& operator=(const DisplayClipboard&) = delete;

    [[nodiscard]] CopyOutcome copy(std::span<const std::uint8_t> secret) override;
    // Cancels every pending expiry and clears the clipboard if it still
    // holds the newest copy that was made; after no copy, clears nothing.
    void clear() override;
    // Waits for every expiry thread still held (each sleeps its full delay).
    void expire_all() override;

private:
    // The newest copy that reached the clipboard; touched on the calling
    // thread only.
    struct Retained {
        std::optional<CopyFingerprint> fingerprint;
    };
    // A copy served by an owner, on a thread that ends with the serving.
    struct Served {
        std::shared_ptr<SelectionOwner> owner;
        std::thread thread;
    };

    [[nodiscard]] CopyOutcome serve(std::unique_ptr<SelectionOwner> owner, std::span<const std::uint8_t> secret);

    DisplayKind display_;
    std::chrono::seconds retain_for_;
    SelectionOwners owners_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    std::mutex threads_mutex_;
    std::vector<std::thread> expiry_threads_;
    std::vector<Served> served_;
    std::optional<Retained> latest_;
};

// Copies the secret into the standard clipboard through `clipboard`, wipes
// it, and clears the clipboard again if the copy failed (which takes out
// nothing but a copy of quillet's).
[[nodiscard]] CopyOutcome copy_standard_retained(Clipboard& clipboard, SecretBuffer& secret);

}  // namespace quillet
