// How quillet's windows draw.
//
// The picker is a list of text rows and the error window a dialog: neither
// gains anything from GL, yet GDK probes for it at start-up, which costs most
// of the time to a mapped window and loads the whole GL driver stack into a
// process that holds decrypted secrets.
#pragma once

namespace quillet {

// Before GTK is initialised (and before any thread starts, since it changes
// the environment): chooses the cairo renderer and keeps GDK from setting up
// GL. A user who has set any of GSK_RENDERER, GDK_DEBUG or GDK_DISABLE has
// chosen for themselves: then nothing is changed, which is also how GL is
// brought back (GSK_RENDERER=gl, say).
void start_windows_without_gl();

struct GtkVersion {
    unsigned major;
    unsigned minor;
};

// The same for a given GTK version (the variable that turns GL off differs).
void start_windows_without_gl(GtkVersion gtk);

}  // namespace quillet
