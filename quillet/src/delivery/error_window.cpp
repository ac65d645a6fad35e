#include "error_window.hpp"

#include "application_id.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include <gdk/wayland/gdkwayland.h>
#include <gtkmm.h>

#include "log.hpp"
#include "user_message.hpp"

namespace quillet {

namespace {

constexpr std::string_view kMessageNotDelivered =
    "The password was not delivered to the original window; nothing was delivered.";
constexpr std::string_view kMessageUnverifiedDelivery =
    "The delivery attempt is unverified and may have copied or partly typed the password.";

// GTK notes that a dialog without a parent window is "discouraged"; the
// error window has no parent by design, so that note goes to the debug log
// instead of the user's terminal.
GLogWriterOutput gtk_log_writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    if ((level & G_LOG_LEVEL_MESSAGE) != 0) {
        std::string_view domain;
        std::string_view message;
        for (gsize i = 0; i < count; ++i) {
            const std::string_view key = fields[i].key;
            if (fields[i].length >= 0) continue;  // not text
            if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
            if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
        }
        if (domain == "Gtk") {
            log::get("quillet")->debug("Gtk: {}", message);
            return G_LOG_WRITER_HANDLED;
        }
    }
    return g_log_writer_default(level, fields, count, data);
}

}  // namespace

void use_application_id(Gtk::Window& window) {
    // GTK creates the Wayland toplevel when it maps the window, and only
    // then takes an app_id; the compositor sees it before the first frame.
    window.signal_map().connect([&window] {
        const auto surface = window.get_surface();
        if (surface && GDK_IS_WAYLAND_TOPLEVEL(surface->gobj())) {
            gdk_wayland_toplevel_set_application_id(GDK_TOPLEVEL(surface->gobj()), application_id);
        }
    });
}

void show_error_window(std::string_view message) {
    const std::string text(message);
    try {
        // GTK names an X11 window's WM_CLASS after the program, not after the
        // application it belongs to (and a Wayland toplevel too, until
        // use_application_id renames it): the program name is the
        // application id, so one window rule matches both of quillet's
        // windows on X11 as well.
        g_set_prgname(application_id);
        // GTK ends the process when its display cannot be opened; the
        // message is already on standard error then, so the run goes on.
        if (!gtk_init_check()) {
            log::get("quillet")->error("cannot open a display for the error window");
            return;
        }
        static const bool writer_set = [] {
            g_log_set_writer_func(gtk_log_writer, nullptr, nullptr);
            return true;
        }();
        static_cast<void>(writer_set);
        auto app = Gtk::Application::create(application_id, Gio::Application::Flags::NON_UNIQUE);
        std::unique_ptr<Gtk::MessageDialog> dialog;
        app->signal_activate().connect([&] {
            dialog = std::make_unique<Gtk::MessageDialog>("quillet cannot use this session", false,
                                                          Gtk::MessageType::INFO, Gtk::ButtonsType::NONE, true);
            dialog->set_title("quillet");
            dialog->set_secondary_text(text);
            app->add_window(*dialog);
            use_application_id(*dialog);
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
    write_user_message(message);
    show_error_window(message);
}

std::string_view delivery_failure_text(DeliveryOutcome outcome) noexcept {
    return outcome == DeliveryOutcome::Unverified ? kMessageUnverifiedDelivery : kMessageNotDelivered;
}

void show_delivery_failure(DeliveryOutcome outcome) {
    if (outcome == DeliveryOutcome::Delivered) return;
    report_message(delivery_failure_text(outcome));
}

}  // namespace quillet
