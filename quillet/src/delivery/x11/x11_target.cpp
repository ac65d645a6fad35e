// X11Target: the Xlib side of the X11 paste. Everything the paste logic
// asks of the X server goes through these calls, on one display connection
// that the target owns.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "utf8.hpp"
#include "environment.hpp"
#include "error_window.hpp"
#include "log.hpp"
#include "secret_buffer.hpp"
#include "selection_owner.hpp"
#include "vector_registers.hpp"
#include "x11_autotype.hpp"
#include "x11_input.hpp"
#include "user_message.hpp"
#include "x11_output_buffer.hpp"
#include "x11_resource_mask.hpp"

namespace quillet {

namespace {

spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> instance = log::get("quillet::x11_input");
    return *instance;
}

// Xlib calls this for every protocol error on any connection of the
// process; recording it lets the code decide after each synchronised
// request, instead of Xlib's default of ending the program.
int record_x_error(Display* /*display*/, XErrorEvent* /*event*/) {
    X_PROTOCOL_ERROR.store(true);
    return 0;
}

// Xlib calls the process-wide I/O error handler first and the display's exit
// handler after it. GTK installs a handler of its own whenever it opens a
// display, one that ends the process with status 1, so while quillet's own
// connection is in use this one stands in: it leaves the ending to the
// display's exit handler.
int leave_to_exit_handler(Display* /*display*/) {
    return 0;
}

class IoErrorsToExitHandler {
public:
    IoErrorsToExitHandler() noexcept : previous_(XSetIOErrorHandler(leave_to_exit_handler)) {}
    IoErrorsToExitHandler(const IoErrorsToExitHandler&) = delete;
    IoErrorsToExitHandler& operator=(const IoErrorsToExitHandler&) = delete;
    ~IoErrorsToExitHandler() { XSetIOErrorHandler(previous_); }

private:
    XIOErrorHandler previous_;
};

}  // namespace

struct X11Target::ConnectionLoss {
    enum class Phase : std::uint8_t {
        Idle,      // between capture and paste, or no paste at all: nothing to report
        Checking,  // the paste has started; nothing offered yet
        Offered,   // the selection was taken or a key sent: something may have arrived
        Done,      // the paste's outcome went back to the dispatch, which reports it
    };
    Phase phase = Phase::Idle;
    // The secret being pasted, or the autotype sequence whose texts are,
    // while there is one.
    std::span<std::uint8_t> secret;
    AutotypeSequence* sequence = nullptr;

    // Xlib calls this once it finds the connection to the server lost (the
    // server ended, or dropped this client), in place of exit(1). It must
    // not return: Xlib would carry on with a dead connection, and exit(1)
    // after all. Jumping out of it back into the serving loop would leave
    // Xlib mid-call (with GTK's XInitThreads its locks), and the rest of the
    // run would need that display anyway: the error window opens on it. So
    // the run ends here, the way every handled outcome ends: the secret is
    // wiped, the outcome goes to standard error, and the status is 0.
    [[noreturn]] static void lost(Display* display, void* data) {
        auto& loss = *static_cast<ConnectionLoss*>(data);
        wipe_bytes(loss.secret);
        if (loss.sequence != nullptr)
            for (AutotypeStep& step : loss.sequence->steps) wipe_bytes(step.text.bytes());
        x11_detail::wipe_all_output(display);
        logger().debug("X11: the connection to the X server was lost");
        if (loss.phase == Phase::Checking || loss.phase == Phase::Offered) {
            write_user_message(delivery_failure_text(loss.phase == Phase::Offered ? DeliveryOutcome::Unverified
                                                                                  : DeliveryOutcome::NotDelivered));
        }
        ::_exit(0);
    }
};

namespace {

// What a paste sets up for its length and undoes at its end: quillet's own
// error handler (GTK replaces the process-wide one while the picker runs,
// with one that drops errors of connections it did not open: without ours,
// a failed write to the requestor would pass for a delivered secret), the
// I/O error handler that leaves a lost connection to the loss record, and
// that record's phase and secrets.
class PasteGuard {
public:
    PasteGuard(X11Target::ConnectionLoss* loss, std::span<std::uint8_t> secret, AutotypeSequence* sequence = nullptr)
        : loss_(loss), previous_(XSetErrorHandler(record_x_error)) {
        if (loss_) {
            loss_->phase = X11Target::ConnectionLoss::Phase::Checking;
            loss_->secret = secret;
            loss_->sequence = sequence;
        }
    }
    PasteGuard(const PasteGuard&) = delete;
    PasteGuard& operator=(const PasteGuard&) = delete;
    ~PasteGuard() {
        if (loss_) {
            loss_->secret = {};
            loss_->sequence = nullptr;
            loss_->phase = X11Target::ConnectionLoss::Phase::Done;
        }
        XSetErrorHandler(previous_);
    }

private:
    X11Target::ConnectionLoss* loss_;
    XErrorHandler previous_;
    IoErrorsToExitHandler lost_connection_ends_here_;
};

}  // namespace

void X11Target::DisplayCloser::operator()(_XDisplay* display) const noexcept {
    if (display == nullptr) return;
    const IoErrorsToExitHandler quiet;
    // Xlib frees its output buffer without wiping it: it is flushed and
    // wiped first.
    XFlush(display);
    x11_detail::wipe_unsent_output(display);
    XCloseDisplay(display);
}

X11Target::X11Target(std::unique_ptr<_XDisplay, DisplayCloser> display, std::chrono::seconds paste_delay)
    : display_(std::move(display)), paste_delay_(paste_delay) {}

X11Target::X11Target(X11Target&&) noexcept = default;
// The old connection closes before its loss record goes (the default would
// free the record first).
X11Target& X11Target::operator=(X11Target&& other) noexcept {
    if (this == &other) return *this;
    display_.reset();
    loss_ = std::move(other.loss_);
    display_ = std::move(other.display_);
    paste_delay_ = other.paste_delay_;
    window_ = other.window_;
    with_shift_ = other.with_shift_;
    words_ = std::move(other.words_);
    atoms_ = std::move(other.atoms_);
    return *this;
}
X11Target::~X11Target() = default;

void X11Target::close() noexcept {
    display_.reset();
    atoms_.clear();
}

std::optional<X11Target> X11Target::capture(std::chrono::seconds paste_delay,
                                            std::optional<PasteShortcut> shortcut) {
    if (const auto session = env_text("XDG_SESSION_TYPE")) {
        if (*session != "x11") {
            logger().debug("X11: not an X11 session");
            return std::nullopt;
        }
    } else if (!env_is_set("DISPLAY")) {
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
    target.words_ = window_words_of(target, focus->window);
    target.loss_ = std::make_unique<ConnectionLoss>();
    XSetIOErrorExitHandler(target.display_.get(), ConnectionLoss::lost, target.loss_.get());
    return target;
}

std::optional<X11Target> X11Target::open_for_serving() {
    if (!ERROR_HANDLER_INSTALLED.exchange(true)) XSetErrorHandler(record_x_error);
    std::unique_ptr<_XDisplay, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        logger().debug("X11: could not open the display");
        return std::nullopt;
    }
    X11Target target(std::move(display), std::chrono::seconds(0));
    target.loss_ = std::make_unique<ConnectionLoss>();
    XSetIOErrorExitHandler(target.display_.get(), ConnectionLoss::lost, target.loss_.get());
    return target;
}

void X11Target::guard_secrets(std::span<std::uint8_t> secret) noexcept {
    if (loss_) loss_->secret = secret;
}

X11ErrorScope::X11ErrorScope() noexcept
    : previous_(reinterpret_cast<Handler>(XSetErrorHandler(record_x_error))),
      previous_io_(reinterpret_cast<Handler>(XSetIOErrorHandler(leave_to_exit_handler))) {}

X11ErrorScope::~X11ErrorScope() {
    XSetIOErrorHandler(reinterpret_cast<XIOErrorHandler>(previous_io_));
    XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_));
}

PasteResult X11Target::paste_after_close(std::span<std::uint8_t> secret) {
    if (!display_) {
        wipe_bytes(secret);
        return {};
    }
    const PasteGuard guard(loss_.get(), secret);
    return paste_into(*this, window_, with_shift_, paste_delay_, secret);
}

PasteResult X11Target::autotype_paste_after_close(AutotypeSequence& sequence) {
    const SequenceWipe drop(sequence);
    if (!display_) return {};
    // A loss before anything was offered or pressed is NotDelivered; after
    // that, every later loss is Unverified (the selection is taken again for
    // each text), until the autotype's outcome goes back to the dispatch.
    const PasteGuard guard(loss_.get(), {}, &sequence);
    AutotypeKeycodes keycodes;
    for (const AutotypeStep& step : sequence.steps) {
        const auto [keysym, keycode] = [&]() -> std::pair<KeySym, std::uint8_t*> {
            switch (step.kind) {
                case AutotypeStep::Kind::Tab: return {XK_Tab, &keycodes.tab};
                case AutotypeStep::Kind::Space: return {XK_space, &keycodes.space};
                case AutotypeStep::Kind::Enter: return {XK_Return, &keycodes.enter};
                default: return {NoSymbol, nullptr};
            }
        }();
        if (keycode == nullptr || *keycode != 0) continue;
        const std::optional<std::uint8_t> code = plain_keycode(keysym);
        if (!code) {
            logger().debug("X11 autotype: no plain key for keysym {:#x} in the keyboard map; refusing", keysym);
            return {};
        }
        *keycode = *code;
    }
    return autotype_into(*this, window_, with_shift_, keycodes, paste_delay_, sequence);
}

std::optional<std::uint8_t> X11Target::plain_keycode(unsigned long keysym) {
    if (!display_) return std::nullopt;
    const KeyCode code = XKeysymToKeycode(display_.get(), keysym);
    if (code == 0 || XkbKeycodeToKeysym(display_.get(), code, 0, 0) != keysym) return std::nullopt;
    return code;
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

XOutcome X11Target::fake_key(std::uint8_t keycode, bool press) {
    // A key of an autotype may reach the window before anything is offered.
    if (loss_ && loss_->phase == ConnectionLoss::Phase::Checking) loss_->phase = ConnectionLoss::Phase::Offered;
    return XTestFakeKeyEvent(display_.get(), keycode, press ? True : False, 0) == 0 ? XOutcome::Failed
                                                                                   : XOutcome::Done;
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

std::string X11Target::window_title(XId window) {
    std::string title;
    const Atom net_wm_name = XInternAtom(display_.get(), "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_.get(), "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Titles past 4 KiB are cut there; only words are wanted of them.
    if (XGetWindowProperty(display_.get(), window, net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr && type == utf8 && format == 8) {
        title.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data != nullptr) XFree(data);
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(display_.get(), window, &name) != 0 && name != nullptr) title = name;
        if (name != nullptr) XFree(name);
    }
    return is_valid_utf8(title) ? title : std::string();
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
    // Only a paste under way has something to report when the connection
    // goes; a copy served for the clipboard ends silently.
    if (loss_ && loss_->phase == ConnectionLoss::Phase::Checking) loss_->phase = ConnectionLoss::Phase::Offered;
    XSetSelectionOwner(display_.get(), selection, window, CurrentTime);
    XSync(display_.get(), False);
}

namespace {
Bool is_property_notify_of(Display* /*display*/, XEvent* event, XPointer window) {
    return event->type == PropertyNotify && event->xproperty.window == *reinterpret_cast<Window*>(window) ? True
                                                                                                       : False;
}
}  // namespace

std::optional<XId> X11Target::server_time(XId window) {
    const std::optional<XId> property = intern("_QUILLET_TIMESTAMP");
    if (!display_ || !property) return std::nullopt;
    XSelectInput(display_.get(), window, PropertyChangeMask);
    XChangeProperty(display_.get(), window, *property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    Window watched = window;
    XEvent event{};
    XIfEvent(display_.get(), &event, is_property_notify_of, reinterpret_cast<XPointer>(&watched));
    return event.xproperty.time;
}

void X11Target::set_selection_owner_at(XId selection, XId window, XId time) {
    XSetSelectionOwner(display_.get(), selection, window, time);
    XSync(display_.get(), False);
}

XId X11Target::selection_owner(XId selection) {
    const IoErrorsToExitHandler quiet;
    return display_ ? XGetSelectionOwner(display_.get(), selection) : XId{0};
}

void X11Target::give_up_selection(XId selection) {
    if (!display_) return;
    const IoErrorsToExitHandler quiet;
    XSetSelectionOwner(display_.get(), selection, None, CurrentTime);
    XSync(display_.get(), False);
}

// After `close` the connection is gone, and with it every window and
// selection it owned: what is left to release is already released.
void X11Target::destroy_window(XId window) {
    if (display_) XDestroyWindow(display_.get(), window);
}

void X11Target::flush() {
    const IoErrorsToExitHandler quiet;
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

XOutcome X11Target::change_property(XId window, XId property, XId type, int format, const void* data,
                                    int elements) {
    if (X_PROTOCOL_ERROR.load()) return XOutcome::Failed;
    XChangeProperty(display_.get(), window, property, type, format, PropModeReplace,
                    static_cast<const unsigned char*>(data), elements);
    // Xlib's memcpy of the data left it in the vector registers.
    clear_vector_registers();
    XSync(display_.get(), False);
    // Xlib copied the data (a secret, when one is served) into its output
    // buffer; once sent, those bytes go.
    x11_detail::wipe_unsent_output(display_.get());
    if (!X_PROTOCOL_ERROR.load()) return XOutcome::Done;
    // Leave no half-written copy of the data behind on a failed request.
    XDeleteProperty(display_.get(), window, property);
    XSync(display_.get(), False);
    return XOutcome::Failed;
}

void X11Target::send_notify(XId selection, XId requestor, XId target, XId property) {
    XEvent event{};
    event.xselection.type = SelectionNotify;
    event.xselection.display = display_.get();
    event.xselection.requestor = requestor;
    event.xselection.selection = selection;
    event.xselection.target = target;
    event.xselection.property = property;
    event.xselection.time = CurrentTime;
    XSendEvent(display_.get(), requestor, False, NoEventMask, &event);
    XFlush(display_.get());
}

ServeResult X11Target::serve_selection_request(XId requestor, XId target, XId property,
                                               std::span<const std::uint8_t> secret) {
    const auto clipboard = intern("CLIPBOARD");
    if (!clipboard) return ServeResult::Failed;
    return serve_request(*clipboard, requestor, target, property, secret);
}

ServeResult X11Target::serve_request(XId selection, XId requestor, XId target, XId property,
                                     std::span<const std::uint8_t> secret) {
    if (property == None) {
        // An obsolete requestor: answered, never given the data.
        send_notify(selection, requestor, target, None);
        return ServeResult::Answered;
    }
    const auto targets = intern("TARGETS");
    const auto utf8 = intern("UTF8_STRING");
    const auto string = intern("STRING");
    const auto text = intern("TEXT");
    const auto atom = intern("ATOM");
    const auto hint = intern(kPasswordManagerHint);
    if (!targets || !utf8 || !string || !text || !atom || !hint) return ServeResult::Failed;

    if (target == *targets) {
        const std::array<long, 5> offered{static_cast<long>(*utf8), static_cast<long>(*string),
                                          static_cast<long>(*text), static_cast<long>(*targets),
                                          static_cast<long>(*hint)};
        const bool failed = change_property(requestor, property, *atom, 32, offered.data(),
                                            static_cast<int>(offered.size())) == XOutcome::Failed;
        send_notify(selection, requestor, target, failed ? None : property);
        return failed ? ServeResult::Failed : ServeResult::Answered;
    }
    if (target == *hint) {
        // A clipboard manager asking whether to keep this out of its
        // history. Its answer is no fetch and must not end the serving: an
        // error it alone caused (say, its window went away) is forgotten.
        XSync(display_.get(), False);
        const bool error_before = X_PROTOCOL_ERROR.load();
        const bool failed = change_property(requestor, property, *hint, 8, kPasswordManagerHintValue.data(),
                                            static_cast<int>(kPasswordManagerHintValue.size())) ==
                            XOutcome::Failed;
        send_notify(selection, requestor, target, failed ? None : property);
        XSync(display_.get(), False);
        X_PROTOCOL_ERROR.store(error_before);
        return ServeResult::Answered;
    }
    if (target != *utf8 && target != *string && target != *text) {
        send_notify(selection, requestor, target, None);
        return ServeResult::Answered;
    }
    // Straight from the caller's buffer into the requestor's property: no
    // copy of the secret is made here.
    if (secret.size() > static_cast<std::size_t>(INT_MAX) ||
        change_property(requestor, property, target, 8, secret.data(), static_cast<int>(secret.size())) ==
            XOutcome::Failed) {
        send_notify(selection, requestor, target, None);
        return ServeResult::Failed;
    }
    send_notify(selection, requestor, target, property);
    XSync(display_.get(), False);
    return X_PROTOCOL_ERROR.load() ? ServeResult::Failed : ServeResult::DataWritten;
}

}  // namespace quillet
