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

// At most this many windows are asked for a class, from the focus upwards.
constexpr int max_class_walk = 64;

// How long the paste waits for the focus to come back to the original
// window after the picker has closed, and how often it looks.
constexpr std::chrono::milliseconds focus_settle_limit{500};
constexpr std::chrono::milliseconds focus_settle_step{5};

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
    // An error at the chord has already made the chord count as not sent;
    // left set, it would refuse every write to a requestor, and the first
    // request (a clipboard manager asking for TARGETS) would end the serving
    // of a copy that is meant to stay available.
    X_PROTOCOL_ERROR.store(false);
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

WindowWords window_words_of(X11& x, XId focus) {
    WindowWords words;
    const XId root = x.root_window();
    XId current = focus;
    for (int walked = 0; walked < max_class_walk; ++walked) {
        if (words.window_class.empty()) words.window_class = x.window_class(current);
        if (words.title.empty()) words.title = x.window_title(current);
        if ((!words.window_class.empty() && !words.title.empty()) || current == root) break;
        const std::optional<XId> parent = x.parent_window(current);
        if (!parent || *parent == 0 || *parent == current) break;
        current = *parent;
    }
    return words;
}

XOutcome send_chord(X11& x, std::span<const std::uint8_t> codes) {
    for (std::size_t pressed = 0; pressed < codes.size(); ++pressed) {
        if (x.fake_key(codes[pressed], true) == XOutcome::Failed) {
            // Leave no key held down: let go of what is pressed so far.
            // A failed release is not retried: the rest are let go all the same.
            for (std::size_t k = pressed; k > 0; --k) static_cast<void>(x.fake_key(codes[k - 1], false));
            return XOutcome::Failed;
        }
    }
    for (std::size_t k = codes.size(); k > 0; --k) {
        if (x.fake_key(codes[k - 1], false) == XOutcome::Failed) return XOutcome::Failed;
    }
    return XOutcome::Done;
}

void PasteResult::release(X11& target) const {
    if (owner == 0) return;
    if (target.selection_owner(selection) == owner) target.give_up_selection(selection);
    target.destroy_window(owner);
    target.flush();
}

PasteResult paste_into(X11& x, XId window, bool with_shift, std::chrono::seconds paste_delay,
                       std::span<std::uint8_t> secret) {
    const WipeOnReturn wipe(secret);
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
    } else if (send_chord(x, *codes) == XOutcome::Done) {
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

}  // namespace quillet
