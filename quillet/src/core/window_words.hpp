// What the capture saw of the focused window, for the picker to rank the
// entries it names first. Held in memory only; logged at most by length.
#pragma once

#include <string>

namespace quillet {

struct WindowWords {
    std::string window_class;  // Sway's app_id (or X11 class), Hyprland's class, WM_CLASS
    std::string title;
};

}  // namespace quillet
