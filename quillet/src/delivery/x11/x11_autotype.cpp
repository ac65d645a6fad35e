#include "x11_autotype.hpp"

#include <array>

#include "log.hpp"
#include "secret_buffer.hpp"

namespace quillet {

namespace {

spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> instance = log::get("quillet::x11_input");
    return *instance;
}

// Gives the login's selection up and answers or drops what is queued about
// it: the server's SelectionClear for the old owner would otherwise end the
// password's serving loop as a lost selection, and a late request for the
// old owner gets a refusal instead of no answer.
void settle_login_selection(X11& x, const PasteResult& login) {
    login.release(x);
    x.sync();
    while (x.pending()) {
        const X11Event event = x.next_event();
        if (event.kind == X11Event::Kind::Request) {
            static_cast<void>(x.serve_selection_request(event.requestor, event.target, 0, {}));
        }
    }
}

}  // namespace

PasteResult autotype_into(X11& x, XId window, bool with_shift, std::uint8_t tab_keycode,
                          std::chrono::seconds paste_delay, std::span<std::uint8_t> login,
                          std::span<std::uint8_t> password) {
    const WipeOnReturn login_wipe(login);
    const WipeOnReturn password_wipe(password);
    if (login.empty() || password.empty()) return {};

    const PasteResult pasted_login = paste_into(x, window, with_shift, paste_delay, login);
    if (pasted_login.outcome != DeliveryOutcome::Delivered) {
        logger().debug("X11 autotype: login not delivered; password withheld");
        return pasted_login;
    }
    settle_login_selection(x, pasted_login);

    PasteResult stopped;
    stopped.outcome = DeliveryOutcome::Unverified;
    X_PROTOCOL_ERROR.store(false);
    const std::optional<XId> focus = x.focus_window();
    if (focus != window) {
        logger().debug("X11 autotype: focus moved after the login, before Tab; password withheld");
        return stopped;
    }
    const std::array<std::uint8_t, 1> tab{tab_keycode};
    if (send_chord(x, tab) == XOutcome::Failed) {
        logger().debug("X11 autotype: Tab could not be sent; password withheld");
        return stopped;
    }
    x.sync();
    if (X_PROTOCOL_ERROR.load()) {
        logger().debug("X11 autotype: X protocol error at Tab; password withheld");
        return stopped;
    }

    PasteResult pasted_password = paste_into(x, window, with_shift, paste_delay, password);
    if (pasted_password.outcome != DeliveryOutcome::Delivered)
        pasted_password.outcome = DeliveryOutcome::Unverified;
    return pasted_password;
}

}  // namespace quillet
