#include "rendering.hpp"

#include <cstdlib>
#include <initializer_list>

namespace quillet {

void start_windows_without_gl() {
    for (const char* chosen : {"GSK_RENDERER", "GDK_DEBUG", "GDK_DISABLE"}) {
        if (std::getenv(chosen) != nullptr) return;
    }
    ::setenv("GSK_RENDERER", "cairo", 1);
    // GTK up to 4.14 turns GL off through GDK_DEBUG, later versions through
    // GDK_DISABLE; each ignores the other variable.
    ::setenv("GDK_DEBUG", "gl-disable", 1);
    ::setenv("GDK_DISABLE", "gl", 1);
}

}  // namespace quillet
