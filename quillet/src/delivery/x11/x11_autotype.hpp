// Autotype on a native X server: the login pasted and fetched as a single
// paste is, Tab through the same XTest chord path after a fresh focus check,
// then the password pasted and fetched again. Return is never pressed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "x11_input.hpp"

namespace quillet {

// Built from `paste_into` twice. The login's selection is given up (and its
// events taken off the queue) before the Tab, so the result is the
// password's, for `PasteResult::release`. Its outcome: as the login paste's
// when that was not `Delivered` (the password is then never offered);
// `Delivered` only when both fetches were verified; `Unverified` for any
// other stop after the login went in. Both secrets are wiped on every path.
[[nodiscard]] PasteResult autotype_into(X11& x, XId window, bool with_shift, std::uint8_t tab_keycode,
                                        std::chrono::seconds paste_delay, std::span<std::uint8_t> login,
                                        std::span<std::uint8_t> password);

}  // namespace quillet
