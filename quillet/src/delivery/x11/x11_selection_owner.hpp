// The X11 selection owner: a connection and a window of quillet's own own
// CLIPBOARD and PRIMARY, offer the secret as UTF8_STRING, STRING and TEXT
// beside the password-manager hint, and give up only what no other client
// has taken since (the server's SelectionClear says so).
#pragma once

#include <memory>

#include "selection_owner.hpp"

namespace quillet {

// Nothing when the display named by DISPLAY cannot be opened.
[[nodiscard]] std::unique_ptr<SelectionOwner> open_x11_selection_owner();

}  // namespace quillet
