// Draws an icon file at a size through gdk-pixbuf, as GTK's icon theme loads
// it, and saves the result as PNG: what the desktop entry test looks at.
//
// Usage: icon_probe ICON SIZE OUT.png
// (gdk-pixbuf-thumbnailer did this until gdk-pixbuf 2.44 dropped it.)
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: icon_probe ICON SIZE OUT.png\n", stderr);
        return 2;
    }
    const int size = std::atoi(argv[2]);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
    if (pixbuf == nullptr) {
        std::fprintf(stderr, "icon_probe: %s\n", error != nullptr ? error->message : "cannot load the icon");
        if (error != nullptr) g_error_free(error);
        return 1;
    }
    const gboolean saved = gdk_pixbuf_save(pixbuf, argv[3], "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::fprintf(stderr, "icon_probe: %s\n", error != nullptr ? error->message : "cannot save the PNG");
        if (error != nullptr) g_error_free(error);
        return 1;
    }
    return 0;
}
