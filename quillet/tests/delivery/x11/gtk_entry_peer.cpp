// A real toolkit as the receiving application: a gtkmm window with one text
// entry. It prints "ready <window>" (hex X window ID) once it is shown and
// "text <hex>" whenever the entry's text changes; it ends when its standard
// input closes. With "--two" it is a login form: a second, hidden entry
// follows the first (Tab moves to it) and reports as "text2 <hex>"; Return
// in either entry submits the form, reported as "submit".
#include <glibmm/main.h>
#include <gtkmm.h>
// After gtkmm: Xlib's macros would break its headers.
#include <gdk/x11/gdkx.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

class PeerWindow : public Gtk::ApplicationWindow {
public:
    explicit PeerWindow(bool two_entries) : box_(Gtk::Orientation::VERTICAL, 4) {
        set_title("quillet paste peer");
        set_default_size(320, 80);
        if (two_entries) {
            second_.set_visibility(false);
            box_.append(entry_);
            box_.append(second_);
            set_child(box_);
            second_.signal_changed().connect([this] {
                std::printf("text2 %s\n", hex(second_.get_text()).c_str());
                std::fflush(stdout);
            });
            for (Gtk::Entry* entry : {&entry_, &second_}) {
                entry->signal_activate().connect([] {
                    std::puts("submit");
                    std::fflush(stdout);
                });
            }
        } else {
            set_child(entry_);
        }
        entry_.signal_changed().connect([this] {
            std::printf("text %s\n", hex(entry_.get_text()).c_str());
            std::fflush(stdout);
        });
        signal_map().connect([this] { Glib::signal_idle().connect_once([this] { announce(); }); });
    }

private:
    void announce() {
        entry_.grab_focus();
        auto surface = get_surface();
        const unsigned long xid = gdk_x11_surface_get_xid(surface->gobj());
        std::printf("ready %lx\n", xid);
        std::fflush(stdout);
    }

    Gtk::Box box_;
    Gtk::Entry entry_;
    Gtk::Entry second_;
};

}  // namespace

int main(int argc, char** argv) {
    auto app = Gtk::Application::create("org.quillet.test.pastepeer", Gio::Application::Flags::NON_UNIQUE);
    // Ends with its standard input, so the test controls its lifetime.
    auto stdin_channel = Glib::IOChannel::create_from_fd(0);
    Glib::signal_io().connect(
        [app](Glib::IOCondition) {
            char c;
            if (read(0, &c, 1) <= 0) app->quit();
            return true;
        },
        0, Glib::IOCondition::IO_IN | Glib::IOCondition::IO_HUP);
    const bool two_entries = argc > 1 && std::string(argv[1]) == "--two";
    return app->make_window_and_run<PeerWindow>(argc > 0 ? 1 : 0, argv, two_entries);
}
