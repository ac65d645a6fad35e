// Typing a secret and pasting it with a chord through any KeySink, checking
// the focused window before every key.
#include "keyboard_typing.hpp"

#include <array>
#include <cstring>

#include "log.hpp"
#include "secret_buffer.hpp"

namespace quillet {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("quillet::wayland_keyboard");
    return instance;
}

// The optional must hold a value, so callers test it first. A focus without a window matches
// nothing, not even an empty want.
bool is_want(const std::optional<Focus>& focus, std::string_view want) {
    return focus->window.has_value() && *focus->window == want;
}

}  // namespace

// Success is Unverified at best, because a copy on the clipboard does not show that the user
// pasted it. After any other outcome the clipboard is cleared.
DeliveryOutcome clipboard_fallback(Clipboard& clipboard, std::span<std::uint8_t> secret) {
    if (clipboard.copy(secret) == CopyOutcome::Copied) return DeliveryOutcome::Unverified;
    clipboard.clear();
    return DeliveryOutcome::NotDelivered;
}

// The whole secret is mapped to keys before the first one is sent, so a character that cannot be
// mapped means nothing is typed, not half a password.
DeliveryOutcome send_with(KeySink& sink, std::string_view want, std::span<std::uint8_t> secret) {
    const WipeOnReturn wipe(secret);
    if (secret.empty()) return DeliveryOutcome::NotDelivered;
    auto keys = map_password(secret);
    if (!keys) return DeliveryOutcome::NotDelivered;
    // Declared after the keys, so it is destroyed before them, while their allocation still
    // exists.
    const WipeOnReturn keys_wipe(allocation_bytes(*keys));
    return send_keys(sink, want, *keys);
}

// Each character is sent as one batch and confirmed by a round trip before the focus is asked
// again, so a focus change is noticed between characters.
DeliveryOutcome send_keys(KeySink& sink, std::string_view want, std::span<const Key> keys) {
    const auto log = logger();
    if (keys.empty()) return DeliveryOutcome::NotDelivered;
    const auto before = sink.focus();
    if (!before) return DeliveryOutcome::NotDelivered;
    if (!is_want(before, want)) {
        log->debug("send_keys: focus lost before typing (want {})", want);
        return DeliveryOutcome::NotDelivered;
    }
    log->debug("send_keys: typing {} keys into {}", keys.size(), want);

    bool typed = false;
    for (const Key& key : keys) {
        // Tells a clean miss from a partial one: focus lost before the first key is NotDelivered,
        // but lost before the third of eight it is Unverified, since two characters have already
        // gone out.
        const auto lost = typed ? DeliveryOutcome::Unverified : DeliveryOutcome::NotDelivered;
        const auto now = sink.focus();
        if (!now) return lost;
        if (!is_want(now, want)) {
            log->debug("send_keys: focus lost mid-typing (want {})", want);
            return lost;
        }
        // Whatever happened, leave no key of this character held down.
        const auto clean_up = [&sink, &key] {
            // Best effort: the outcome is Unverified whether or not these arrive.
            static_cast<void>(sink.key(key.code, false));
            if (key.shift) static_cast<void>(sink.key(kKeyLeftShift, false));
            return DeliveryOutcome::Unverified;
        };
        if (!sink.seat_ok()) return clean_up();
        std::array<KeySink::Event, 4> batch{};
        std::size_t count = 0;
        // A shifted key fills the four slots: shift down, key down, key up, shift up. An unshifted
        // key uses two, and count keeps the unused slots from being sent.
        if (key.shift) batch[count++] = {kKeyLeftShift, true};
        batch[count++] = {key.code, true};
        batch[count++] = {key.code, false};
        if (key.shift) batch[count++] = {kKeyLeftShift, false};
        const bool sent = sink.send_events(std::span(batch.data(), count));
        // The key codes spell out the secret, so they are erased on success and failure alike; a
        // plain memset before the array goes out of scope could be optimised away.
        explicit_bzero(batch.data(), sizeof(batch));
        if (!sent || !sink.roundtrip()) return clean_up();
        typed = true;
    }
    log->debug("send_keys: done");
    return DeliveryOutcome::Delivered;
}

// The copy is made before the focus is checked, so a later failure is Unverified rather than
// NotDelivered: the secret has been offered on the clipboard by then.
DeliveryOutcome paste_core(KeySink& sink, Clipboard& clipboard, std::string_view want, bool with_shift,
                           std::span<std::uint8_t> secret) {
    const WipeOnReturn wipe(secret);
    const auto log = logger();
    if (secret.empty()) return DeliveryOutcome::NotDelivered;
    if (clipboard.copy(secret) == CopyOutcome::Failed) {
        clipboard.clear();
        return DeliveryOutcome::Unverified;
    }
    const auto first = sink.focus();
    if (!first) return DeliveryOutcome::Unverified;
    if (!is_want(first, want)) {
        log->debug("paste_core: focus lost after copy");
        return DeliveryOutcome::Unverified;
    }
    // The focus is asked a second time right before the chord, which keeps the gap between the
    // last check and the first key short.
    const auto second = sink.focus();
    if (!second) return DeliveryOutcome::Unverified;
    if (!is_want(second, want)) {
        log->debug("send_paste: focus lost before shortcut");
        return DeliveryOutcome::Unverified;
    }

    bool ok = sink.key(kKeyLeftCtrl, true);
    if (with_shift) {
        if (!sink.seat_present()) return DeliveryOutcome::Unverified;
        ok = sink.key(kKeyLeftShift, true) && ok;
    }
    // V is pressed only when the modifiers went through; with Ctrl lost, the window would receive
    // a plain letter.
    if (ok) {
        ok = sink.key(kKeyV, true);
        if (ok) ok = sink.key(kKeyV, false);
    }
    if (with_shift) {
        if (!sink.seat_present()) return DeliveryOutcome::Unverified;
        ok = sink.key(kKeyLeftShift, false) && ok;
    }
    // The call stands before "&& ok" so that the release is sent even after an earlier failure;
    // the other way round, short-circuiting would leave Ctrl held down.
    ok = sink.key(kKeyLeftCtrl, false) && ok;
    if (!ok) return DeliveryOutcome::Unverified;
    // The round trips prove that the compositor took the chord, not that
    // the application has read the offer yet: a busy one reads it later.
    // The copy stays retained and the clipboard's expiry takes it out.
    return DeliveryOutcome::Delivered;
}

}  // namespace quillet
