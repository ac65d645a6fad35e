// The Wayland selection owner: a connection of quillet's own serves the
// copy through the compositor's data-control protocol
// (ext_data_control_manager_v1, else zwlr_data_control_manager_v1), which
// Sway, Hyprland and KDE offer. Each selection gets a source offering the
// text types and the password-manager hint; the source's `cancelled` event
// says exactly when another client has replaced it.
#pragma once

#include <memory>

#include "selection_owner.hpp"

namespace quillet {

// Nothing when the display cannot be reached or has no data-control
// protocol (GNOME): the clipboard tools are used then.
[[nodiscard]] std::unique_ptr<SelectionOwner> open_data_control_owner();

}  // namespace quillet
