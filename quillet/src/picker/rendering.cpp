#include "rendering.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <initializer_list>

namespace quillet {

void start_windows_without_gl(GtkVersion gtk) {
    for (const char* chosen : {"GSK_RENDERER", "GDK_DEBUG", "GDK_DISABLE"}) {
        if (std::getenv(chosen) != nullptr) return;
    }
    ::setenv("GSK_RENDERER", "cairo", 1);
    // GTK up to 4.14 turns GL off through GDK_DEBUG=gl-disable. From 4.16 it
    // is GDK_DISABLE=gl, and GDK_DEBUG warns on every start about a value it
    // no longer knows, so each GTK gets only the variable it reads.
    if (gtk.major == 4 && gtk.minor < 16) {
        ::setenv("GDK_DEBUG", "gl-disable", 1);
    } else {
        ::setenv("GDK_DISABLE", "gl", 1);
    }
}

void start_windows_without_gl() {
    // The version of the GTK library loaded now, not of the headers built
    // against: a binary built on one release runs with a later GTK.
    start_windows_without_gl(GtkVersion{gtk_get_major_version(), gtk_get_minor_version()});
}

}  // namespace quillet
