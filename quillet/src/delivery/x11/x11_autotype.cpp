#include "x11_autotype.hpp"

#include <array>
#include <thread>

#include "log.hpp"
#include "secret_buffer.hpp"

namespace quillet {

namespace {

using Kind = AutotypeStep::Kind;

spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> instance = log::get("quillet::x11_input");
    return *instance;
}

// Gives a text's selection up and answers or drops what is queued about it:
// the server's SelectionClear for the old owner would otherwise end the next
// text's serving loop as a lost selection, and a late request for the old
// owner gets a refusal instead of no answer.
void settle_selection(X11& x, const PasteResult& pasted) {
    pasted.release(x);
    x.sync();
    while (x.pending()) {
        const X11Event event = x.next_event();
        if (event.kind == X11Event::Kind::Request) {
            static_cast<void>(x.serve_selection_request(event.requestor, event.target, 0, {}));
        }
    }
}

std::uint8_t keycode_of(const AutotypeKeycodes& keycodes, Kind kind) {
    switch (kind) {
        case Kind::Space: return keycodes.space;
        case Kind::Enter: return keycodes.enter;
        default: return keycodes.tab;
    }
}

// Presses and releases one key after checking the focus. `NotDelivered`
// when nothing was sent.
DeliveryOutcome press(X11& x, XId window, std::uint8_t keycode) {
    X_PROTOCOL_ERROR.store(false);
    if (x.focus_window() != window) {
        logger().debug("X11 autotype: focus moved before a key; the rest withheld");
        return DeliveryOutcome::NotDelivered;
    }
    const std::array<std::uint8_t, 1> key{keycode};
    if (send_chord(x, key) == XOutcome::Failed) {
        logger().debug("X11 autotype: a key could not be sent; the rest withheld");
        return DeliveryOutcome::Unverified;
    }
    x.sync();
    if (X_PROTOCOL_ERROR.load()) {
        logger().debug("X11 autotype: X protocol error at a key; the rest withheld");
        return DeliveryOutcome::Unverified;
    }
    return DeliveryOutcome::Delivered;
}

}  // namespace

PasteResult autotype_into(X11& x, XId window, bool with_shift, const AutotypeKeycodes& keycodes,
                          std::chrono::seconds paste_delay, AutotypeSequence& sequence) {
    const SequenceWipe drop(sequence);
    PasteResult last;
    const auto stop = [&last](bool sent, DeliveryOutcome step) {
        last.outcome = step == DeliveryOutcome::NotDelivered && !sent ? DeliveryOutcome::NotDelivered
                                                                      : DeliveryOutcome::Unverified;
        return last;
    };
    if (!sequence.deliverable()) return last;

    bool sent = false;
    bool after_paste = false;
    for (AutotypeStep& step : sequence.steps) {
        // A text's selection is given up once the window fetched it, before
        // anything else happens; the last text's stays for the caller when
        // nothing follows it.
        if (after_paste) {
            settle_selection(x, last);
            last = PasteResult{};
        }
        if (step.kind == Kind::Pause) {
            after_paste = false;
            std::this_thread::sleep_for(step.pause);
            continue;
        }
        if (step.kind != Kind::Text && step.kind != Kind::Code) {
            if (after_paste) std::this_thread::sleep_for(kPasteSettle);
            after_paste = false;
            const DeliveryOutcome pressed = press(x, window, keycode_of(keycodes, step.kind));
            if (pressed != DeliveryOutcome::Delivered) return stop(sent, pressed);
            sent = true;
            continue;
        }
        if (step.kind == Kind::Code) {
            std::optional<TimedCode> made = sequence.code ? sequence.code() : std::nullopt;
            if (!made) return stop(sent, DeliveryOutcome::NotDelivered);
            step.text = std::move(made->code);
            if (made->wait.count() > 0) {
                logger().debug("X11 autotype: waiting {} ms for the next one-time code", made->wait.count());
                std::this_thread::sleep_for(made->wait);
            }
        }
        after_paste = false;
        PasteResult pasted = paste_into(x, window, with_shift, paste_delay, step.text.bytes());
        step.text.release();
        if (pasted.outcome != DeliveryOutcome::Delivered) {
            logger().debug("X11 autotype: a text was not delivered; the rest withheld");
            if (!sent) return pasted;
            pasted.outcome = DeliveryOutcome::Unverified;
            return pasted;
        }
        last = pasted;
        sent = true;
        after_paste = true;
    }
    last.outcome = sent ? DeliveryOutcome::Delivered : DeliveryOutcome::NotDelivered;
    return last;
}

}  // namespace quillet
