// Real applications that people type passwords into, open on a RealSway
// and reporting what they received: Firefox ESR and Chromium (native
// Wayland) showing a local login page, foot running a raw-mode reader of
// its tty, and a GTK 3 login window through Xwayland. The login page and
// the GTK 3 window have two fields (user and password; Tab moves from one
// to the other, Enter submits, Escape clears both and the submission) and
// report both texts, the submission and the field that has the focus in
// their window title, which Sway's tree shows; foot's reader records the
// bytes it reads in a file.
//
// The applications run as the session's user (Sway's, nobody when the
// tests run as root: Firefox refuses a runtime directory of another user,
// and Xwayland admits no other user's clients), each in a session of its
// own that is ended, helpers included, on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "real_sway.hpp"

namespace quillet::testing {

enum class App : std::uint8_t { Firefox, Chromium, Foot, Gtk3Xwayland };

inline constexpr App kAllApps[] = {App::Firefox, App::Chromium, App::Foot, App::Gtk3Xwayland};

[[nodiscard]] std::string_view name_of(App app);

// What a target has received. A terminal has no fields: the bytes its
// reader read are `user`, and its focus is always 'u'.
struct Received {
    std::string user;
    std::string password;
    bool submitted = false;
    char focus = '-';  // the field with the focus: 'u', 'p', or '-' for neither
    bool operator==(const Received&) const = default;
};

// For messages of failed checks.
std::ostream& operator<<(std::ostream& out, const Received& received);

class RealApps {
public:
    // Starts `apps` on `sway` (Gtk3Xwayland needs a Sway with Xwayland) and
    // waits until each window shows its first report; throws
    // std::runtime_error with the reason when one does not come up.
    RealApps(RealSway& sway, const std::vector<App>& apps);
    ~RealApps();
    RealApps(const RealApps&) = delete;
    RealApps& operator=(const RealApps&) = delete;

    [[nodiscard]] std::uint64_t con_id(App app) const;
    [[nodiscard]] pid_t pid(App app) const;
    // The window's app_id as Sway shows it (empty for an X11 window).
    [[nodiscard]] std::string app_id(App app) const;

    // Gives the window the focus, then makes sure the application is ready
    // for keys: the user types a probe key until the target reports it
    // (a page's field may take its focus seconds after its window maps).
    // Leaves the target cleared, with the focus in its first field. Throws
    // when the target never reports the probe.
    void focus(App app);
    // Empties the target (both fields and the submission; the focus back
    // in the first field) and waits until it says so; throws if it never
    // does.
    void clear(App app);
    // The user presses Tab: the form's second field takes the focus.
    // Throws if it does not.
    void focus_password(App app);
    // The user presses Enter.
    void press_enter();

    // What the target reports now; nothing when its report is unreadable.
    [[nodiscard]] std::optional<Received> read(App app);
    // Waits until the target reports `expected`; returns the last report.
    Received wait_for(App app, const Received& expected, std::chrono::milliseconds timeout);
    // The report once it has not changed for `quiet`.
    Received settled(App app, std::chrono::milliseconds quiet);
    // Shorthand: the report a target gives for `text` typed into its
    // focused first field (a terminal: the bytes), or into its second
    // field when `password_field`.
    [[nodiscard]] static Received typed(App app, const std::string& text, bool password_field);

private:
    struct Running;
    Running& running(App app) const;

    RealSway& sway_;
    std::string dir_;
    std::map<App, std::unique_ptr<Running>> apps_;
};

}  // namespace quillet::testing
