#include "delivery.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include <gtkmm.h>

#include "log.hpp"

namespace quillet {

namespace {

constexpr std::string_view kMessageNotDelivered =
    "The password was not delivered to the original window; nothing was delivered.";
constexpr std::string_view kMessageUnverifiedDelivery =
    "The delivery attempt is unverified and may have copied or partly typed the password.";

}  // namespace

void show_error_window(std::string_view message) {
    const std::string text(message);
    try {
        // GTK ends the process when its display cannot be opened; the
        // message is already on standard error then, so the run goes on.
        if (!gtk_init_check()) {
            log::get("quillet")->error("cannot open a display for the error window");
            return;
        }
        auto app = Gtk::Application::create(application_id, Gio::Application::Flags::NON_UNIQUE);
        std::unique_ptr<Gtk::MessageDialog> dialog;
        app->signal_activate().connect([&] {
            dialog = std::make_unique<Gtk::MessageDialog>("quillet cannot use this session", false,
                                                          Gtk::MessageType::INFO, Gtk::ButtonsType::NONE, true);
            dialog->set_title("quillet");
            dialog->set_secondary_text(text);
            app->add_window(*dialog);
            dialog->signal_response().connect([&](int /*response*/) {
                dialog->hide();
                app->quit();
            });
            dialog->present();
        });
        app->run(0, nullptr);
    } catch (const Glib::Error& error) {
        log::get("quillet")->debug("error window failed: {}", error.what());
    } catch (const std::exception& error) {
        log::get("quillet")->debug("error window failed: {}", error.what());
    }
}

void report_message(std::string_view message) {
    std::fprintf(stderr, "quillet: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    show_error_window(message);
}

void show_delivery_failure(bool unverified) {
    report_message(unverified ? kMessageUnverifiedDelivery : kMessageNotDelivered);
}

}  // namespace quillet
