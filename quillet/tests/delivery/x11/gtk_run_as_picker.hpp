// What the picker leaves behind in a real run, for the helpers that paste
// after it: a GTK application that shows a window for 200 ms and ends,
// leaving GTK's process-wide state (its X error handlers among it) in place.
#pragma once

#include <glibmm/main.h>
#include <gtkmm.h>

inline void run_gtk_as_the_picker_does(char* program) {
    char* argv[] = {program, nullptr};
    auto app = Gtk::Application::create("org.quillet.test.picker", Gio::Application::Flags::NON_UNIQUE);
    Gtk::Window* window = nullptr;
    app->signal_activate().connect([&] {
        window = new Gtk::Window();
        app->add_window(*window);
        window->set_visible(true);
        Glib::signal_timeout().connect_once([&] { window->close(); }, 200);
    });
    app->signal_window_removed().connect([&](Gtk::Window* removed) { delete removed; });
    app->run(1, argv);
}
