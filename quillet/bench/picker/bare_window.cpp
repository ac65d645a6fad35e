// The baseline of the start-up benchmark: the smallest gtkmm program that
// maps a window of the picker's size, started the same way as quillet.
#include <gtkmm.h>

int main() {
    auto app = Gtk::Application::create("io.quillet.BareWindow", Gio::Application::Flags::NON_UNIQUE);
    std::unique_ptr<Gtk::ApplicationWindow> window;
    app->signal_activate().connect([&] {
        window = std::make_unique<Gtk::ApplicationWindow>();
        window->set_application(app);
        window->set_title("Bare window");
        window->set_default_size(440, 320);
        window->present();
    });
    return app->run(0, nullptr);
}
