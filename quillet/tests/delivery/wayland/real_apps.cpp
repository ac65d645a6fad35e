/*
 * Prepares a directory of homes and pages, starts the requested applications from it, and then
 * judges what they received by polling: the window title in Sway's tree for the forms, a file for
 * foot. The constructor fills apps_, and the other methods find their application there through
 * running(). read() takes one sample, and wait_for() and settled() repeat it, so that clear(),
 * focus() and focus_password() confirm a key by its reported effect. Key presses name no window,
 * so focus() has to come before the calls that type into a form.
 */
#include "real_apps.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "sway_input.hpp"

#if !defined(QUILLET_LOGIN_PAGE) || !defined(QUILLET_GTK3_LOGIN_WINDOW)
#error "QUILLET_LOGIN_PAGE and QUILLET_GTK3_LOGIN_WINDOW must name the login page and the GTK 3 window"
#endif

namespace quillet::testing {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// evdev key codes of the user's keyboard; the same keys in the US and the
// German layout.
constexpr std::uint32_t kKeyEscape = 1;
constexpr std::uint32_t kKeyTab = 15;
constexpr std::uint32_t kKeyEnter = 28;
constexpr std::uint32_t kKeyX = 45;

// Serves as the user id and as the group id, both for ownership of the files and for the
// processes.
constexpr uid_t kNobody = 65534;

// Two digits make one byte: "7a6f" becomes "zo". A single digit left at the end is dropped.
// std::stoi would throw on other characters, but the pattern in parse_title() lets only 0-9 and
// a-f through.
std::string hex_decode(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// The report of the page and the GTK 3 window (see login_page.html).
std::optional<Received> parse_title(const std::string& title) {
    // Searched for anywhere in the title, so text that a browser adds around it does no harm. "qf
    // u=7a;p=;s=0;f=u;" gives user "z", an empty password, not submitted, focus 'u'.
    static const std::regex report(R"(qf u=([0-9a-f]*);p=([0-9a-f]*);s=([01]);f=([up-]);)");
    std::smatch match;
    // No report is not the same as an empty one: before the page has set its title there is
    // nothing to compare.
    if (!std::regex_search(title, match, report)) return std::nullopt;
    return Received{hex_decode(match[1]), hex_decode(match[2]), match[3] == "1", match[4].str().at(0)};
}

// A directory or file for the applications, which run as the session's
// user.
void hand_over(const std::string& path) {
    // Without root the applications run as the caller, who owns the files already. The change
    // covers this one path and not what lies below it, so each created directory and file needs a
    // call of its own.
    if (::geteuid() == 0 && ::chown(path.c_str(), kNobody, kNobody) != 0) {
        throw std::runtime_error("chown " + path);
    }
}

// Preferences that keep a fresh Firefox profile from opening tabs or bars
// of its own over the page and from offering to save the login.
constexpr const char* kFirefoxPrefs = R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionPolicyBypassNotification", true);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("signon.rememberSignons", false);
user_pref("browser.formfill.enable", false);
user_pref("app.update.auto", false);
)";

}  // namespace

// The names also go into the paths of the home directories, so they have to differ from each
// other.
std::string_view name_of(App app) {
    switch (app) {
        case App::Firefox:
            return "firefox";
        case App::Chromium:
            return "chromium";
        case App::Foot:
            return "foot";
        case App::Gtk3Xwayland:
            return "gtk3-xwayland";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, const Received& received) {
    const auto quoted = [&out](const std::string& text) {
        out << '"';
        for (const char c : text) {
            // Where char is signed, a UTF-8 byte from 0x80 up would be negative and pass for a
            // control character below 0x20. Such bytes are printed as they are, while a newline,
            // 0x0A, becomes \x0a.
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) {
                static constexpr char digits[] = "0123456789abcdef";
                out << "\\x" << digits[byte >> 4] << digits[byte & 0xF];
            } else {
                out << c;
            }
        }
        out << '"';
    };
    out << "{user ";
    quoted(received.user);
    out << ", password ";
    quoted(received.password);
    return out << (received.submitted ? ", submitted" : "") << ", focus " << received.focus << "}";
}

struct RealApps::Running {
    std::unique_ptr<Child> child;
    // 0 means that the window has not been found yet; the constructor polls until it changes.
    std::uint64_t con_id = 0;
    std::string app_id;
    std::string bytes_file;  // the terminal's record
};

RealApps::RealApps(RealSway& sway, const std::vector<App>& apps)
    : sway_(sway), dir_(sway.runtime_dir() + "/apps") {
    // Helpers that outlive their application's main process come here to
    // be waited for.
    become_subreaper();
    std::filesystem::create_directories(dir_);
    hand_over(dir_);
    const std::string page = dir_ + "/login.html";
    const std::string gtk3_window = dir_ + "/login_window_gtk3.py";
    // Overwriting lets the constructor work in a directory that still holds an earlier copy, where
    // copy_file would otherwise throw.
    std::filesystem::copy_file(QUILLET_LOGIN_PAGE, page, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(QUILLET_GTK3_LOGIN_WINDOW, gtk3_window,
                               std::filesystem::copy_options::overwrite_existing);
    hand_over(page);
    hand_over(gtk3_window);

    std::vector<std::string> as_user;
    if (::geteuid() == 0) {
        as_user = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                   "--regid=" + std::to_string(kNobody), "--clear-groups"};
    }
    for (const App app : apps) {
        const std::string name(name_of(app));
        const std::string home = dir_ + "/home-" + name;
        std::filesystem::create_directories(home);
        hand_over(home);
        std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home,
                                     "XDG_RUNTIME_DIR=" + sway.runtime_dir(), "LANG=C.UTF-8",
                                     "NO_AT_BRIDGE=1"};
        auto running = std::make_unique<Running>();
        std::vector<std::string> argv;
        switch (app) {
            case App::Firefox: {
                const std::string profile = home + "/profile";
                std::filesystem::create_directories(profile);
                // The temporary stream closes at the end of this statement, so the preferences are
                // on disk before the file changes hands and Firefox starts.
                std::ofstream(profile + "/user.js") << kFirefoxPrefs;
                hand_over(profile);
                hand_over(profile + "/user.js");
                env.insert(env.end(), {"WAYLAND_DISPLAY=" + sway.wayland_display(), "MOZ_ENABLE_WAYLAND=1"});
                // The first two options keep Firefox from passing the page to an instance that
                // already runs, whose window would belong to another process id than the one
                // looked for below.
                argv = {"/usr/bin/firefox-esr", "--no-remote", "--new-instance", "--profile", profile,
                        "file://" + page};
                break;
            }
            case App::Chromium:
                env.push_back("WAYLAND_DISPLAY=" + sway.wayland_display());
                // No sandbox: its namespaces are not to be had on every
                // machine that runs the tests, and it guards nothing here.
                argv = {"/usr/bin/chromium",
                        "--no-sandbox",
                        "--ozone-platform=wayland",
                        "--disable-gpu",
                        "--user-data-dir=" + home + "/profile",
                        "--no-first-run",
                        "--no-default-browser-check",
                        "--password-store=basic",
                        "--app=file://" + page};
                break;
            case App::Foot:
                // Raw mode switches off the terminal's line editing, so cat gets each byte at once
                // and unchanged: Enter is recorded as 0x0D. The path travels as $1 and needs no
                // quoting inside the script.
                running->bytes_file = dir_ + "/foot-bytes";
                // The file has to exist for hand_over(), and read() then finds an empty text
                // before the first key.
                std::ofstream(running->bytes_file).close();
                hand_over(running->bytes_file);
                env.push_back("WAYLAND_DISPLAY=" + sway.wayland_display());
                // The reader appends, so that the record can be emptied
                // under it.
                argv = {"/usr/bin/foot",
                        "--app-id=qa-foot",
                        "/bin/sh",
                        "-c",
                        "stty raw -echo && exec cat >>\"$1\"",
                        "sh",
                        running->bytes_file};
                break;
            case App::Gtk3Xwayland:
                if (sway.x_display().empty())
                    throw std::runtime_error("the GTK 3 window needs Sway's Xwayland");
                env.insert(env.end(), {"DISPLAY=" + sway.x_display(), "GDK_BACKEND=x11"});
                argv = {"/usr/bin/python3", gtk3_window};
                break;
        }
        // The final order is shell, setpriv (as root only), application. The shell's exec and
        // setpriv each replace their own process, so the application starts under the process id
        // that Child knows, by which its window is found.
        argv.insert(argv.begin(), as_user.begin(), as_user.end());
        // What the applications print goes where the tests' own messages
        // go: Child reads only standard output, which is not to fill up.
        argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" >&2", "sh"});
        running->child = std::make_unique<Child>(argv, env, true);
        apps_.emplace(app, std::move(running));
    }

    // Up together, and each one once it shows its window with its report.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    for (const App app : apps) {
        Running& r = *apps_.at(app);
        while (r.con_id == 0) {
            if (Clock::now() > deadline) {
                throw std::runtime_error(std::string(name_of(app)) + " showed no window with its report");
            }
            for (const SwayWindow& w : sway_.windows()) {
                if (w.pid != r.child->pid()) continue;
                // A form's window counts only once its title carries the report; foot has none, so
                // its window is enough.
                if (app != App::Foot && !parse_title(w.name)) continue;
                r.con_id = w.con_id;
                r.app_id = w.app_id;
            }
            if (r.con_id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// The members would be destroyed only after this body, so apps_ is emptied by hand before the
// files that the applications use are removed. The error code keeps remove_all from throwing out
// of a destructor.
RealApps::~RealApps() {
    // Each application's session ends with it.
    apps_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Throws for an application that was not among those started, and so do the methods that go
// through here. The reference holds until destruction, since apps_ gains and loses nothing in
// between.
RealApps::Running& RealApps::running(App app) const {
    const auto found = apps_.find(app);
    if (found == apps_.end()) throw std::runtime_error(std::string(name_of(app)) + " is not running");
    return *found->second;
}

std::uint64_t RealApps::con_id(App app) const {
    return running(app).con_id;
}

pid_t RealApps::pid(App app) const {
    return running(app).child->pid();
}

std::string RealApps::app_id(App app) const {
    return running(app).app_id;
}

std::optional<Received> RealApps::read(App app) {
    const Running& r = running(app);
    if (app == App::Foot) {
        std::ifstream file(r.bytes_file, std::ios::binary);
        if (!file) return std::nullopt;
        return Received{std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()),
                        "", false, 'u'};
    }
    // Each call fetches the windows anew, as the title changes with every report. A window that
    // has gone gives nothing, like an unreadable title.
    for (const SwayWindow& w : sway_.windows()) {
        if (w.con_id == r.con_id) return parse_title(w.name);
    }
    return std::nullopt;
}

// Does not throw on a timeout: callers compare the result with `expected`. Without a single
// readable report it returns a default Received, whose focus is '-'.
Received RealApps::wait_for(App app, const Received& expected, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::optional<Received> last;
    while (true) {
        // An unreadable sample leaves the previous report in place, so a title that is briefly
        // without one does not lose it.
        if (auto now = read(app)) last = std::move(now);
        if (last == expected || Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last.value_or(Received{});
}

// Each change starts the wait again: with `quiet` at 300 ms and a change seen after 250 ms, it
// returns after 550 ms at the earliest. Unlike in wait_for(), a report that becomes unreadable
// counts as a change. There is no upper limit while the target keeps changing.
Received RealApps::settled(App app, std::chrono::milliseconds quiet) {
    std::optional<Received> last = read(app);
    auto since = Clock::now();
    while (Clock::now() - since < quiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto now = read(app);
        if (now != last) {
            last = std::move(now);
            since = Clock::now();
        }
    }
    return last.value_or(Received{});
}

Received RealApps::typed(App app, const std::string& text, bool password_field) {
    if (app == App::Foot || !password_field) return Received{text, "", false, 'u'};
    return Received{"", text, false, 'p'};
}

void RealApps::clear(App app) {
    const Received empty{"", "", false, 'u'};
    if (app == App::Foot) {
        // No Escape here, since the reader would record it as a byte. Because the reader appends,
        // the next byte lands at offset 0; a plain write after three bytes would go to offset 3
        // and leave zeros before it.
        std::filesystem::resize_file(running(app).bytes_file, 0);
        return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        // Pressed again every two seconds, because a page that is not ready yet may miss the key,
        // and a further Escape does no harm to an empty form.
        sway_.press_user_key(kKeyEscape);
        if (wait_for(app, empty, std::chrono::seconds(2)) == empty) return;
    }
    throw std::runtime_error(std::string(name_of(app)) + " was not cleared");
}

void RealApps::focus(App app) {
    const Running& r = running(app);
    const std::string name(name_of(app));
    if (!sway_.command("[con_id=" + std::to_string(r.con_id) + "] focus")) {
        throw std::runtime_error("Sway did not focus " + name);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // Sway's consent to the command is not yet the focus, so the tree is asked until it shows it.
    // No key is sent before that, as it would go to another window.
    while (Clock::now() < deadline) {
        bool focused = false;
        for (const SwayWindow& w : sway_.windows())
            focused = focused || (w.con_id == r.con_id && w.focused);
        if (!focused) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // Removes the probe of an earlier round that came too late; otherwise the next one would
        // read "xx" and never match. clear() may also end this call with its own exception.
        clear(app);
        sway_.press_user_key(kKeyX);
        if (wait_for(app, typed(app, "x", false), std::chrono::seconds(3)) != typed(app, "x", false))
            continue;
        // Takes the probe out again. If the report is not empty once it has settled, the whole
        // round is repeated.
        clear(app);
        // A probe key that comes late would land in the case's text.
        if (settled(app, std::chrono::milliseconds(300)) == Received{"", "", false, 'u'}) return;
    }
    throw std::runtime_error(name + " never reported the user's probe key");
}

// Expects both fields empty, so it belongs right after focus() or clear(): with text in the first
// field it would throw after ten seconds. It is for forms only, as a terminal's focus is reported
// as 'u' whatever is pressed.
void RealApps::focus_password(App app) {
    sway_.press_user_key(kKeyTab);
    const Received expected{"", "", false, 'p'};
    if (wait_for(app, expected, std::chrono::seconds(10)) != expected) {
        throw std::runtime_error(std::string(name_of(app)) + ": Tab did not reach the password field");
    }
}

// Goes to the window that has the focus and returns without waiting for the submission; wait_for()
// shows whether it arrived.
void RealApps::press_enter() {
    sway_.press_user_key(kKeyEnter);
}

}  // namespace quillet::testing
