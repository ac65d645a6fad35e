// A small X client for the paste tests, behaving like an application (or a
// clipboard manager) on a plain X server. It reports on standard output, one
// line each:
//   ready <window>                 mapped and focused (window in hex)
//   key <chord>                    it saw ctrl+v or ctrl+shift+v
//   targets <atom> ...             the answer to TARGETS
//   received <target> <type> <hex> the answer to a conversion
//   refused <target>               the owner answered with property None
//   owned                          it took CLIPBOARD itself
// and ends when its standard input closes.
//
// Modes (--mode):
//   paste           on the chord: TARGETS, then UTF8_STRING (the default)
//   never           sees the chord, requests nothing
//   property-none   on the chord: an obsolete request with property None,
//                   then the normal TARGETS and UTF8_STRING
//   take-ownership  on the chord: takes CLIPBOARD itself
//   after-manager   like paste, but only once the clipboard manager has
//                   reported its own fetch (a root window property)
//   manager         a clipboard manager: no window of its own in focus; when
//                   CLIPBOARD gets a new owner it asks for the password
//                   manager hint and UTF8_STRING, then marks the root window
//   other-target    on the chord: asks for image/png, then UTF8_STRING
//   vanish          on the chord: asks for UTF8_STRING into a window of its
//                   own that it destroys at once, so the owner's write fails
//   keeper          stands in for a window manager: whenever a window goes
//                   away and leaves the focus nowhere (None, PointerRoot,
//                   the root), it gives the focus to the --home window
// Options: --class NAME (WM_CLASS class; instance "quillet-test"),
// --parent-class NAME (the focused window is an unnamed child of a parent
// with this class), --no-focus (map, but leave the focus alone), --title
// TEXT (_NET_WM_NAME of the top window, UTF-8), --latin1-title TEXT
// (WM_NAME only, as older toolkits set it).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string mode = "paste";
    std::string window_class;
    std::string parent_class;
    std::string title;
    std::string latin1_title;
    bool focus = true;
    Window home = 0;
};

Display* display = nullptr;
Window window = 0;
Atom clipboard = 0;
Atom transfer = 0;
Atom manager_done = 0;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string atom_name(Atom atom) {
    if (atom == None) return "None";
    char* name = XGetAtomName(display, atom);
    std::string text = name != nullptr ? name : "?";
    if (name != nullptr) XFree(name);
    return text;
}

std::string hex(const unsigned char* data, unsigned long size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned long i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

void set_class(Window target, const std::string& name) {
    XClassHint hint;
    std::string instance = "quillet-test";
    hint.res_name = instance.data();
    std::string klass = name;
    hint.res_class = klass.data();
    XSetClassHint(display, target, &hint);
}

// Waits for an event of one type on our window, answering stdin EOF by
// exiting.
bool wait_event(int type, XEvent& event) {
    for (;;) {
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (event.type == type) return true;
        }
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, 2, 10000) <= 0) return false;
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            char c;
            if (read(0, &c, 1) <= 0) std::exit(0);
        }
    }
}

// Asks the owner of CLIPBOARD for one target, the way toolkits do, and
// reports the answer. `property` None makes an obsolete request.
void request(Atom target, Atom property) {
    XConvertSelection(display, clipboard, target, property, window, CurrentTime);
    XFlush(display);
    XEvent event;
    if (!wait_event(SelectionNotify, event)) {
        say("timeout " + atom_name(target));
        return;
    }
    if (event.xselection.property == None) {
        say("refused " + atom_name(target));
        return;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, event.xselection.property, 0, 1 << 20, True, AnyPropertyType, &type,
                       &format, &items, &after, &data);
    if (format == 32 && type == XA_ATOM) {
        std::string line = "targets";
        const auto* atoms = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i < items; ++i) line += " " + atom_name(static_cast<Atom>(atoms[i]));
        say(line);
    } else {
        say("received " + atom_name(target) + " " + atom_name(type) + " " + hex(data, items));
    }
    if (data != nullptr) XFree(data);
}

void fetch_like_an_application() {
    request(XInternAtom(display, "TARGETS", False), transfer);
    request(XInternAtom(display, "UTF8_STRING", False), transfer);
}

int run_keeper(const Options& options) {
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    say("ready " + std::to_string(root));
    for (;;) {
        XEvent event;
        if (!wait_event(UnmapNotify, event)) continue;
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        if (focus == None || focus == PointerRoot || focus == root || focus == event.xunmap.window) {
            XSetInputFocus(display, options.home, RevertToParent, CurrentTime);
            XSync(display, False);
            say("refocused");
        }
    }
}

int run_manager() {
    int event_base = 0;
    int error_base = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base)) return 3;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XFixesSelectSelectionInput(display, window, clipboard, XFixesSetSelectionOwnerNotifyMask);
    XSync(display, False);
    say("ready " + std::to_string(window));
    for (;;) {
        XEvent event;
        if (!wait_event(event_base + XFixesSelectionNotify, event)) continue;
        const auto* notify = reinterpret_cast<XFixesSelectionNotifyEvent*>(&event);
        if (notify->owner == None || notify->owner == window) continue;
        request(XInternAtom(display, "x-kde-passwordManagerHint", False), transfer);
        request(XInternAtom(display, "UTF8_STRING", False), transfer);
        const long one = 1;
        XChangeProperty(display, DefaultRootWindow(display), manager_done, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&one), 1);
        XFlush(display);
    }
}

void wait_for_manager() {
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, DefaultRootWindow(display), manager_done, 0, 1, False, AnyPropertyType,
                           &type, &format, &items, &after, &data);
        if (data != nullptr) XFree(data);
        if (type != None) return;
        XEvent event;
        if (!wait_event(PropertyNotify, event)) return;
    }
}

void on_chord(const Options& options, bool shift) {
    say(shift ? "key ctrl+shift+v" : "key ctrl+v");
    if (options.mode == "never") return;
    if (options.mode == "take-ownership") {
        XSetSelectionOwner(display, clipboard, window, CurrentTime);
        XSync(display, False);
        if (XGetSelectionOwner(display, clipboard) == window) say("owned");
        return;
    }
    if (options.mode == "vanish") {
        const Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XConvertSelection(display, clipboard, XInternAtom(display, "UTF8_STRING", False), transfer, gone,
                          CurrentTime);
        XDestroyWindow(display, gone);
        XSync(display, False);
        say("vanished");
        return;
    }
    if (options.mode == "property-none") request(XInternAtom(display, "UTF8_STRING", False), None);
    if (options.mode == "other-target") request(XInternAtom(display, "image/png", False), transfer);
    if (options.mode == "after-manager") wait_for_manager();
    fetch_like_an_application();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--mode" && i + 1 < argc) {
            options.mode = argv[++i];
        } else if (arg == "--class" && i + 1 < argc) {
            options.window_class = argv[++i];
        } else if (arg == "--parent-class" && i + 1 < argc) {
            options.parent_class = argv[++i];
        } else if (arg == "--home" && i + 1 < argc) {
            options.home = std::stoul(argv[++i], nullptr, 16);
        } else if (arg == "--title" && i + 1 < argc) {
            options.title = argv[++i];
        } else if (arg == "--latin1-title" && i + 1 < argc) {
            options.latin1_title = argv[++i];
        } else if (arg == "--no-focus") {
            options.focus = false;
        } else {
            std::fprintf(stderr, "x11_client: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return 3;
    clipboard = XInternAtom(display, "CLIPBOARD", False);
    transfer = XInternAtom(display, "QUILLET_TEST_TRANSFER", False);
    manager_done = XInternAtom(display, "QUILLET_TEST_MANAGER_DONE", False);
    if (options.mode == "manager") return run_manager();
    if (options.mode == "keeper") return run_keeper(options);

    const Window root = DefaultRootWindow(display);
    Window top = XCreateSimpleWindow(display, root, 10, 10, 300, 200, 0, 0, 0xffffff);
    window = top;
    if (!options.parent_class.empty()) {
        set_class(top, options.parent_class);
        window = XCreateSimpleWindow(display, top, 0, 0, 300, 200, 0, 0, 0xffffff);
    }
    if (!options.window_class.empty()) set_class(window, options.window_class);
    if (!options.title.empty()) {
        XChangeProperty(display, top, XInternAtom(display, "_NET_WM_NAME", False),
                        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(options.title.data()),
                        static_cast<int>(options.title.size()));
    }
    if (!options.latin1_title.empty()) XStoreName(display, top, options.latin1_title.c_str());
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    XMapWindow(display, window);
    if (window != top) XMapWindow(display, top);
    XEvent event;
    if (!wait_event(MapNotify, event)) return 4;
    if (options.focus) XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    char id[32];
    std::snprintf(id, sizeof id, "%lx", window);
    say(std::string("ready ") + id);

    for (;;) {
        if (!wait_event(KeyPress, event)) continue;
        const KeySym keysym = XLookupKeysym(&event.xkey, 0);
        if (keysym == XK_v && (event.xkey.state & ControlMask) != 0) {
            on_chord(options, (event.xkey.state & ShiftMask) != 0);
        }
    }
}
