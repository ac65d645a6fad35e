/* A GTK window with one entry for the real-Sway tests: prints "ready" once
 * shown and "text:" followed by the entry's text in hexadecimal after every
 * change, so the test sees exactly what arrived. The first argument becomes
 * the program name, which GTK uses as the Wayland app_id.
 *
 * Further arguments, in any order:
 *   "two"            a second entry follows the first (a login form: Tab
 *                    moves to it) and reports as "text2:"; Return in either
 *                    entry submits the form, reported as "submit";
 *   "--slow-paste=MS" an application too busy to read the clipboard at once:
 *                    on Ctrl+V it stops for MS milliseconds before the entry
 *                    pastes. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void on_changed(GtkEditable* editable, gpointer data) {
    const unsigned char *text = (const unsigned char *)gtk_editable_get_text(editable);
    fputs((const char*)data, stdout);
    for (; *text != '\0'; ++text) printf("%02x", *text);
    fputc('\n', stdout);
    fflush(stdout);
}

static void on_activate(GtkEntry* entry, gpointer data) {
    (void)entry;
    (void)data;
    puts("submit");
    fflush(stdout);
}

static gboolean on_key(GtkEventControllerKey *controller, guint keyval, guint keycode, GdkModifierType state,
                       gpointer data) {
    (void)controller;
    (void)keycode;
    if ((keyval == GDK_KEY_v || keyval == GDK_KEY_V) && (state & GDK_CONTROL_MASK) != 0) {
        g_usleep((gulong)GPOINTER_TO_UINT(data) * 1000);
    }
    return FALSE;
}

int main(int argc, char **argv) {
    g_set_prgname(argc > 1 ? argv[1] : "quillet-test-client");
    gtk_init();
    GtkWidget *window = gtk_window_new();
    gboolean two = FALSE;
    const char *title = g_get_prgname();
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "two") == 0) {
            two = TRUE;
        } else if (strncmp(argv[i], "--title=", 8) == 0) {
            title = argv[i] + 8;
        } else if (strncmp(argv[i], "--slow-paste=", 13) == 0) {
            GtkEventController *keys = gtk_event_controller_key_new();
            gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
            g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key), GUINT_TO_POINTER((guint)atoi(argv[i] + 13)));
            gtk_widget_add_controller(window, keys);
        }
    }
    gtk_window_set_title(GTK_WINDOW(window), title);
    GtkWidget *entry = gtk_entry_new();
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), "text:");
    if (two) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        GtkWidget* second = gtk_entry_new();
        gtk_entry_set_visibility(GTK_ENTRY(second), FALSE);
        g_signal_connect(second, "changed", G_CALLBACK(on_changed), "text2:");
        g_signal_connect(entry, "activate", G_CALLBACK(on_activate), NULL);
        g_signal_connect(second, "activate", G_CALLBACK(on_activate), NULL);
        gtk_box_append(GTK_BOX(box), entry);
        gtk_box_append(GTK_BOX(box), second);
        gtk_window_set_child(GTK_WINDOW(window), box);
    } else {
        gtk_window_set_child(GTK_WINDOW(window), entry);
    }
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(entry);
    puts("ready");
    fflush(stdout);
    while (g_list_model_get_n_items(gtk_window_get_toplevels()) > 0) g_main_context_iteration(NULL, TRUE);
    return 0;
}
