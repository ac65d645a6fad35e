// Autotype on a native X server: each text of the sequence pasted and
// fetched as a single paste is, each key pressed through the same XTest
// chord path after a fresh focus check, each pause waited, a one-time code
// made when it is reached and pasted.
#pragma once

#include <chrono>
#include <cstdint>

#include "autotype_sequence.hpp"
#include "x11_input.hpp"

namespace quillet {

// How long a pasted text is given to land before the next key: the window
// has fetched it once the paste returns, but a toolkit may insert it later
// (GTK 4 reads it asynchronously), and a key pressed meanwhile is handled
// first, so Return could send a form without the password in it.
inline constexpr std::chrono::milliseconds kPasteSettle{250};

// The key codes of the keys a sequence presses (0 for one it does not).
struct AutotypeKeycodes {
    std::uint8_t tab = 0;
    std::uint8_t space = 0;
    std::uint8_t enter = 0;
};

// Built from `paste_into` per text. A text's selection is given up (and its
// events taken off the queue) before the next step, so the result holds a
// selection, for `PasteResult::release`, only when a text is the last step.
// Its outcome: the
// first paste's own when it was not `Delivered` and nothing went in before
// it; `NotDelivered` for any other stop before anything went in;
// `Delivered` only when every paste was verified and every key sent;
// `Unverified` for any other stop. A key after a pasted text waits
// `kPasteSettle` first. A made code is kept in its step while it
// is pasted, so that the sequence names every secret bytes there are. The
// sequence is dropped on every path.
[[nodiscard]] PasteResult autotype_into(X11& x, XId window, bool with_shift, const AutotypeKeycodes& keycodes,
                                        std::chrono::seconds paste_delay, AutotypeSequence& sequence);

}  // namespace quillet
