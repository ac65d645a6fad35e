#include "rendering.hpp"

#include <cstdlib>
#include <string_view>

namespace quillet {

void start_windows_without_gl() {
    // setenv with overwrite 0 leaves a variable the user set alone.
    ::setenv("GSK_RENDERER", "cairo", 0);
    const char* renderer = std::getenv("GSK_RENDERER");
    const bool cairo = renderer != nullptr && std::string_view(renderer) == "cairo";
    if (cairo && std::getenv("GDK_DEBUG") == nullptr && std::getenv("GDK_DISABLE") == nullptr) {
        // GTK up to 4.14 turns GL off through GDK_DEBUG, later versions
        // through GDK_DISABLE; each ignores the other variable.
        ::setenv("GDK_DEBUG", "gl-disable", 1);
        ::setenv("GDK_DISABLE", "gl", 1);
    }
}

}  // namespace quillet
