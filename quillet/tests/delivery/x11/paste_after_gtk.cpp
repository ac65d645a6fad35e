// The order of a real run in one process: capture, then a GTK application
// runs and ends (as the picker does), then the paste. Prints
// "outcome <0|1|2>" and ends.
#include <glibmm/main.h>
#include <gtkmm.h>

#include <chrono>
#include <cstdio>

#include "secret_buffer.hpp"
#include "x11_input.hpp"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    auto target = quillet::X11Target::capture(3s, std::nullopt);
    if (!target) {
        std::puts("no capture");
        return 1;
    }
    {
        auto app = Gtk::Application::create("org.quillet.test.picker", Gio::Application::Flags::NON_UNIQUE);
        Gtk::Window* window = nullptr;
        app->signal_activate().connect([&] {
            window = new Gtk::Window();
            app->add_window(*window);
            window->set_visible(true);
            Glib::signal_timeout().connect_once([&] { window->close(); }, 200);
        });
        app->signal_window_removed().connect([&](Gtk::Window* removed) { delete removed; });
        app->run(argc > 0 ? 1 : 0, argv);
    }
    quillet::SecretBuffer secret;
    secret.append("hunter2");
    const quillet::PasteResult result = target->paste_after_close(secret.bytes());
    std::printf("outcome %d\n", static_cast<int>(result.outcome));
    std::fflush(stdout);
    result.release(*target);
    return 0;
}
