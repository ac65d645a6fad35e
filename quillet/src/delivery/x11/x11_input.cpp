#include "x11_input.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include "log.hpp"
#include "secret_buffer.hpp"

namespace quillet {

namespace {

spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> instance = log::get("quillet::x11_input");
    return *instance;
}

// The atom clipboard managers look for to keep a copy out of their history.
constexpr std::string_view password_manager_hint = "x-kde-passwordManagerHint";
constexpr std::string_view password_manager_hint_value = "secret";

// At most this many windows are asked for a class, from the focus upwards.
constexpr int max_class_walk = 64;

// How long the paste waits for the focus to come back to the original
// window after the picker has closed, and how often it looks.
constexpr std::chrono::milliseconds focus_settle_limit{500};
constexpr std::chrono::milliseconds focus_settle_step{5};

// Rust-like "valid text" check: an environment value that is not UTF-8
// counts as unset.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07u;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Xlib calls this for every protocol error on any connection of the
// process; recording it lets the code decide after each synchronised
// request, instead of Xlib's default of ending the program.
int record_x_error(Display* /*display*/, XErrorEvent* /*event*/) {
    X_PROTOCOL_ERROR.store(true);
    return 0;
}

// Wipes the caller's secret when the paste returns, whichever way.
class WipeOnExit {
public:
    explicit WipeOnExit(std::span<std::uint8_t> bytes) noexcept : bytes_(bytes) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipe_bytes(bytes_); }

private:
    std::span<std::uint8_t> bytes_;
};

std::string format_classes(const std::vector<std::string>& classes) {
    std::string text = "[";
    for (std::size_t i = 0; i < classes.size(); ++i) {
        if (i != 0) text += ", ";
        text += '"';
        text += classes[i];
        text += '"';
    }
    text += ']';
    return text;
}

// The serving loop of the paste: answers every SelectionRequest until the
// original window has fetched the secret, the selection is lost, an error
// makes the result unknowable, or the delay is over.
DeliveryOutcome serve_until_fetched(X11& x, XId window, bool chord_sent, std::chrono::seconds paste_delay,
                                    std::span<const std::uint8_t> secret) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + paste_delay;
    for (;;) {
        while (x.pending()) {
            const X11Event event = x.next_event();
            if (event.kind == X11Event::Kind::LostSelection) {
                logger().debug("X11 paste: another client took the selection; unverified");
                return DeliveryOutcome::Unverified;
            }
            if (event.kind != X11Event::Kind::Request) continue;
            logger().debug("X11 paste: selection request from window {:#x} for target {}, property {}",
                           event.requestor, event.target, event.property);
            const ServeResult served =
                x.serve_selection_request(event.requestor, event.target, event.property, secret);
            if (served == ServeResult::Failed) {
                logger().debug("X11 paste: serving the selection failed; unverified");
                return DeliveryOutcome::Unverified;
            }
            const bool from_target = event.requestor == window || x.same_client(event.requestor, window);
            if (from_target && served == ServeResult::DataWritten && event.property != 0 &&
                !X_PROTOCOL_ERROR.load()) {
                return chord_sent ? DeliveryOutcome::Delivered : DeliveryOutcome::Unverified;
            }
            if (X_PROTOCOL_ERROR.load()) {
                logger().debug("X11 paste: X protocol error; unverified");
                return DeliveryOutcome::Unverified;
            }
        }
        const auto now = clock::now();
        if (now >= deadline) return DeliveryOutcome::Unverified;
        const auto remaining = std::chrono::floor<std::chrono::milliseconds>(deadline - now).count();
        const int timeout = static_cast<int>(std::min<std::int64_t>(remaining, INT_MAX));
        pollfd descriptor{x.connection_fd(), POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, timeout);
        if (ready > 0) {
            if ((descriptor.revents & (POLLERR | POLLNVAL)) != 0) {
                logger().debug("X11 paste: the selection event loop failed; unverified");
                return DeliveryOutcome::Unverified;
            }
            continue;
        }
        if (ready == 0) return DeliveryOutcome::Unverified;
        if (errno == EINTR) continue;
        logger().debug("X11 paste: the selection event loop failed; unverified");
        return DeliveryOutcome::Unverified;
    }
}

// The focus once it has had time to come back to `window`. When the picker
// closes, the focus goes to the root (or nowhere) until the window manager
// hands it back; reading it at once would refuse nearly every paste on a
// busy machine. A focus that is elsewhere after the limit is the answer.
std::optional<XId> settled_focus(X11& x, XId window) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::optional<XId> focus = x.focus_window();
    while (focus != window && clock::now() - start < focus_settle_limit) {
        ::poll(nullptr, 0, static_cast<int>(focus_settle_step.count()));
        focus = x.focus_window();
    }
    if (focus == window && clock::now() - start >= focus_settle_step) {
        logger().debug("X11 paste: focus came back to the window after {} ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
    }
    return focus;
}

}  // namespace

std::optional<CapturedFocus> capture_focus(X11& x, std::optional<PasteShortcut> shortcut) {
    const std::optional<bool> native = x.is_native_x11();
    if (!native.has_value() || !*native) {
        logger().debug("X11: refusing Xwayland");
        return std::nullopt;
    }
    if (!x.has_xtest()) {
        logger().debug("X11: XTest unavailable");
        return std::nullopt;
    }
    const std::optional<XId> focus = x.focus_window();
    if (!focus) return std::nullopt;

    PasteShortcut chord = PasteShortcut::CtrlV;
    if (shortcut) {
        chord = *shortcut;
    } else {
        std::vector<std::string> classes;
        const XId root = x.root_window();
        XId current = *focus;
        for (int walked = 0; walked < max_class_walk; ++walked) {
            classes.push_back(x.window_class(current));
            if (!classes.back().empty() || current == root) break;
            const std::optional<XId> parent = x.parent_window(current);
            if (!parent || *parent == 0 || *parent == current) break;
            current = *parent;
        }
        logger().debug("X11: captured classes={}", format_classes(classes));
        const auto named = std::find_if(classes.begin(), classes.end(),
                                        [](const std::string& name) { return !name.empty(); });
        chord = shortcut_for_class(named == classes.end() ? std::string_view{} : std::string_view{*named});
    }
    const bool with_shift = chord == PasteShortcut::CtrlShiftV;
    if (!x.paste_keycodes(with_shift)) return std::nullopt;
    return CapturedFocus{*focus, with_shift};
}

bool send_chord(X11& x, std::span<const std::uint8_t> codes) {
    for (std::size_t pressed = 0; pressed < codes.size(); ++pressed) {
        if (x.fake_key(codes[pressed], true)) {
            // Leave no key held down: let go of what is pressed so far.
            for (std::size_t k = pressed; k > 0; --k) x.fake_key(codes[k - 1], false);
            return true;
        }
    }
    for (std::size_t k = codes.size(); k > 0; --k) {
        if (x.fake_key(codes[k - 1], false)) return true;
    }
    return false;
}

void PasteResult::release(X11& target) const {
    if (owner == 0) return;
    if (target.selection_owner(selection) == owner) target.give_up_selection(selection);
    target.destroy_window(owner);
    target.flush();
}

PasteResult paste_into(X11& x, XId window, bool with_shift, std::chrono::seconds paste_delay,
                       std::span<std::uint8_t> secret) {
    const WipeOnExit wipe(secret);
    X_PROTOCOL_ERROR.store(false);
    PasteResult result;

    const std::optional<bool> native = x.is_native_x11();
    if (!native.has_value()) return result;
    if (!*native) {
        logger().debug("X11 paste: refusing, server is not native X11");
        return result;
    }
    if (!x.has_xtest()) {
        logger().debug("X11 paste: refusing, XTest unavailable");
        return result;
    }
    const std::optional<std::vector<std::uint8_t>> codes = x.paste_keycodes(with_shift);
    if (!codes) return result;
    const std::optional<XId> focus = settled_focus(x, window);
    if (!focus) return result;
    if (*focus != window) {
        logger().debug("X11 paste: focus moved before the shortcut; refusing");
        return result;
    }
    const std::optional<XId> clipboard = x.intern("CLIPBOARD");
    if (!clipboard) return result;
    const std::optional<XId> owner = x.create_owner_window();
    if (!owner) return result;

    result.selection = *clipboard;
    result.owner = *owner;
    x.set_selection_owner(*clipboard, *owner);
    if (x.selection_owner(*clipboard) != *owner) {
        logger().debug("X11 paste: could not own CLIPBOARD");
        return result;
    }

    bool chord_sent = false;
    const std::optional<XId> focus_now = x.focus_window();
    if (!focus_now) {
        logger().debug("X11 paste: focus unreadable immediately before the shortcut; retain the copy, unverified");
    } else if (*focus_now != window) {
        logger().debug("X11 paste: focus moved immediately before the shortcut; retain the copy, unverified");
    } else if (!send_chord(x, *codes)) {
        x.sync();
        if (X_PROTOCOL_ERROR.load()) {
            logger().debug("X11 paste: X protocol error; retain the copy, unverified");
        } else {
            chord_sent = true;
        }
    }

    result.outcome = serve_until_fetched(x, window, chord_sent, paste_delay, secret);
    return result;
}

// --- X11Target --------------------------------------------------------------

void X11Target::DisplayCloser::operator()(_XDisplay* display) const noexcept {
    if (display != nullptr) XCloseDisplay(display);
}

X11Target::X11Target(std::unique_ptr<_XDisplay, DisplayCloser> display, std::chrono::seconds paste_delay)
    : display_(std::move(display)), paste_delay_(paste_delay) {}

X11Target::X11Target(X11Target&&) noexcept = default;
X11Target& X11Target::operator=(X11Target&&) noexcept = default;
X11Target::~X11Target() = default;

void X11Target::close() noexcept {
    display_.reset();
    atoms_.clear();
}

std::optional<X11Target> X11Target::capture(std::chrono::seconds paste_delay,
                                            std::optional<PasteShortcut> shortcut) {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session != nullptr && is_utf8(session)) {
        if (std::string_view{session} != "x11") {
            logger().debug("X11: not an X11 session");
            return std::nullopt;
        }
    } else if (std::getenv("DISPLAY") == nullptr) {
        logger().debug("X11: DISPLAY is unset");
        return std::nullopt;
    }

    if (!ERROR_HANDLER_INSTALLED.exchange(true)) XSetErrorHandler(record_x_error);

    std::unique_ptr<_XDisplay, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        logger().debug("X11: could not open the display");
        return std::nullopt;
    }
    // From here the target owns the connection: every early return closes it.
    X11Target target(std::move(display), paste_delay);
    const std::optional<CapturedFocus> focus = capture_focus(target, shortcut);
    if (!focus) return std::nullopt;
    target.window_ = focus->window;
    target.with_shift_ = focus->with_shift;
    return target;
}

PasteResult X11Target::paste_after_close(std::span<std::uint8_t> secret) {
    if (!display_) {
        wipe_bytes(secret);
        return {};
    }
    // GTK replaces the process-wide handler while the picker runs, with one
    // that drops errors of connections it did not open: without ours, a
    // failed write to the requestor would pass for a delivered secret.
    const XErrorHandler previous = XSetErrorHandler(record_x_error);
    PasteResult result = paste_into(*this, window_, with_shift_, paste_delay_, secret);
    XSetErrorHandler(previous);
    return result;
}

std::optional<XId> X11Target::focus_window() {
    if (!display_) return std::nullopt;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_.get(), &focus, &revert);
    if (focus == None || focus == PointerRoot) return std::nullopt;
    return focus;
}

std::optional<bool> X11Target::is_native_x11() {
    if (!display_) return std::nullopt;
    int opcode = 0;
    int event = 0;
    int error = 0;
    return XQueryExtension(display_.get(), "XWAYLAND", &opcode, &event, &error) == 0;
}

bool X11Target::has_xtest() {
    if (!display_) return false;
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    return XTestQueryExtension(display_.get(), &event, &error, &major, &minor) != 0;
}

std::optional<std::vector<std::uint8_t>> X11Target::paste_keycodes(bool with_shift) {
    if (!display_) return std::nullopt;
    std::vector<KeySym> keysyms{XK_Control_L};
    if (with_shift) keysyms.push_back(XK_Shift_L);
    keysyms.push_back(XK_v);
    std::vector<std::uint8_t> codes;
    for (const KeySym keysym : keysyms) {
        const KeyCode code = XKeysymToKeycode(display_.get(), keysym);
        // A code that does not give its keysym back unshifted would type
        // something else (another layout's key, or a shifted level).
        if (code == 0 || XkbKeycodeToKeysym(display_.get(), code, 0, 0) != keysym) return std::nullopt;
        codes.push_back(code);
    }
    return codes;
}

bool X11Target::fake_key(std::uint8_t keycode, bool press) {
    return XTestFakeKeyEvent(display_.get(), keycode, press ? True : False, 0) == 0;
}

XId X11Target::root_window() { return XDefaultRootWindow(display_.get()); }

std::string X11Target::window_class(XId window) {
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(display_.get(), window, &hint) == 0) return {};
    std::string name;
    if (hint.res_class != nullptr && *hint.res_class != '\0') {
        name = hint.res_class;
    } else if (hint.res_name != nullptr) {
        name = hint.res_name;
    }
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return name;
}

std::optional<XId> X11Target::parent_window(XId window) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    const Status status = XQueryTree(display_.get(), window, &root, &parent, &children, &count);
    if (children != nullptr) XFree(children);
    if (status == 0) return std::nullopt;
    return parent;
}

bool X11Target::same_client(XId a, XId b) {
    const unsigned long mask = x11_detail::resource_id_mask(display_.get());
    // A mask of zero (or all ones) would make every ID its own client, or
    // every client one: neither can be trusted.
    if (a == 0 || b == 0 || mask == 0 || mask == ~0UL) return false;
    return (a & ~mask) == (b & ~mask);
}

std::optional<XId> X11Target::intern(std::string_view name) {
    std::string key(name);
    if (const auto known = atoms_.find(key); known != atoms_.end()) return known->second;
    const Atom atom = XInternAtom(display_.get(), key.c_str(), False);
    if (atom == None) return std::nullopt;
    atoms_.emplace(std::move(key), atom);
    return atom;
}

std::optional<XId> X11Target::create_owner_window() {
    const Window owner = XCreateSimpleWindow(display_.get(), XDefaultRootWindow(display_.get()), 0, 0, 1, 1, 0, 0, 0);
    if (owner == None) return std::nullopt;
    return owner;
}

void X11Target::set_selection_owner(XId selection, XId window) {
    XSetSelectionOwner(display_.get(), selection, window, CurrentTime);
    XSync(display_.get(), False);
}

XId X11Target::selection_owner(XId selection) {
    return display_ ? XGetSelectionOwner(display_.get(), selection) : XId{0};
}

void X11Target::give_up_selection(XId selection) {
    if (!display_) return;
    XSetSelectionOwner(display_.get(), selection, None, CurrentTime);
    XSync(display_.get(), False);
}

// After `close` the connection is gone, and with it every window and
// selection it owned: what is left to release is already released.
void X11Target::destroy_window(XId window) {
    if (display_) XDestroyWindow(display_.get(), window);
}

void X11Target::flush() {
    if (display_) XFlush(display_.get());
}

void X11Target::sync() { XSync(display_.get(), False); }

bool X11Target::pending() { return XPending(display_.get()) > 0; }

X11Event X11Target::next_event() {
    XEvent event{};
    XNextEvent(display_.get(), &event);
    X11Event reduced;
    if (event.type == SelectionClear) {
        reduced.kind = X11Event::Kind::LostSelection;
        reduced.selection = event.xselectionclear.selection;
    } else if (event.type == SelectionRequest) {
        reduced.kind = X11Event::Kind::Request;
        reduced.requestor = event.xselectionrequest.requestor;
        reduced.selection = event.xselectionrequest.selection;
        reduced.target = event.xselectionrequest.target;
        reduced.property = event.xselectionrequest.property;
    }
    return reduced;
}

int X11Target::connection_fd() { return XConnectionNumber(display_.get()); }

bool X11Target::change_property(XId window, XId property, XId type, int format, const void* data,
                                int elements) {
    if (X_PROTOCOL_ERROR.load()) return true;
    XChangeProperty(display_.get(), window, property, type, format, PropModeReplace,
                    static_cast<const unsigned char*>(data), elements);
    XSync(display_.get(), False);
    if (!X_PROTOCOL_ERROR.load()) return false;
    // Leave no half-written copy of the data behind on a failed request.
    XDeleteProperty(display_.get(), window, property);
    XSync(display_.get(), False);
    return true;
}

void X11Target::send_notify(XId requestor, XId target, XId property) {
    const std::optional<XId> clipboard = intern("CLIPBOARD");
    XEvent event{};
    event.xselection.type = SelectionNotify;
    event.xselection.display = display_.get();
    event.xselection.requestor = requestor;
    event.xselection.selection = clipboard.value_or(None);
    event.xselection.target = target;
    event.xselection.property = property;
    event.xselection.time = CurrentTime;
    XSendEvent(display_.get(), requestor, False, NoEventMask, &event);
    XFlush(display_.get());
}

ServeResult X11Target::serve_selection_request(XId requestor, XId target, XId property,
                                               std::span<const std::uint8_t> secret) {
    if (!intern("CLIPBOARD")) return ServeResult::Failed;
    if (property == None) {
        // An obsolete requestor: answered, never given the data.
        send_notify(requestor, target, None);
        return ServeResult::Answered;
    }
    const auto targets = intern("TARGETS");
    const auto utf8 = intern("UTF8_STRING");
    const auto string = intern("STRING");
    const auto text = intern("TEXT");
    const auto atom = intern("ATOM");
    const auto hint = intern(password_manager_hint);
    if (!targets || !utf8 || !string || !text || !atom || !hint) return ServeResult::Failed;

    if (target == *targets) {
        const std::array<long, 5> offered{static_cast<long>(*utf8), static_cast<long>(*string),
                                          static_cast<long>(*text), static_cast<long>(*targets),
                                          static_cast<long>(*hint)};
        const bool failed =
            change_property(requestor, property, *atom, 32, offered.data(), static_cast<int>(offered.size()));
        send_notify(requestor, target, failed ? None : property);
        return failed ? ServeResult::Failed : ServeResult::Answered;
    }
    if (target == *hint) {
        // A clipboard manager asking whether to keep this out of its
        // history. Its answer is no fetch and must not end the serving: an
        // error it alone caused (say, its window went away) is forgotten.
        XSync(display_.get(), False);
        const bool error_before = X_PROTOCOL_ERROR.load();
        const bool failed =
            change_property(requestor, property, *hint, 8, password_manager_hint_value.data(),
                            static_cast<int>(password_manager_hint_value.size()));
        send_notify(requestor, target, failed ? None : property);
        XSync(display_.get(), False);
        X_PROTOCOL_ERROR.store(error_before);
        return ServeResult::Answered;
    }
    if (target != *utf8 && target != *string && target != *text) {
        send_notify(requestor, target, None);
        return ServeResult::Answered;
    }
    // Straight from the caller's buffer into the requestor's property: no
    // copy of the secret is made here.
    if (secret.size() > static_cast<std::size_t>(INT_MAX) ||
        change_property(requestor, property, target, 8, secret.data(), static_cast<int>(secret.size()))) {
        send_notify(requestor, target, None);
        return ServeResult::Failed;
    }
    send_notify(requestor, target, property);
    XSync(display_.get(), False);
    return X_PROTOCOL_ERROR.load() ? ServeResult::Failed : ServeResult::DataWritten;
}

}  // namespace quillet
