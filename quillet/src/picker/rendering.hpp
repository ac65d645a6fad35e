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
// GL, unless the user chose otherwise. A set GSK_RENDERER is kept as it is;
// GL is turned off only when the renderer is cairo and neither GDK_DEBUG nor
// GDK_DISABLE is set, so any of those three brings GL back.
void start_windows_without_gl();

}  // namespace quillet
