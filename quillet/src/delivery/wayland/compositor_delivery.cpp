/*
 * Runs the four deliveries into a captured window on top of the hooks a backend supplies. Each
 * records its start, re-checks the window, connects a keyboard, hands over to the typing or paste
 * code and records the outcome. The work sits in a lambda called at once, so an early return still
 * reaches the result record, and the wipe guards have run by then. When the window or the keyboard
 * is gone, typing gives up, while pasting falls back to the clipboard.
 */
#include "compositor_delivery.hpp"

#include "autotype.hpp"
#include "one_fetch_copy.hpp"
#include "secret_buffer.hpp"

#include <array>

namespace quillet {

namespace {

// An autotype that cannot reach its window leaves the password in the
// clipboard, when the entry has one.
DeliveryOutcome password_fallback(Clipboard& clipboard, std::span<std::uint8_t> password) {
    // With no password there is nothing to leave behind, so the clipboard keeps what it holds.
    if (password.empty()) return DeliveryOutcome::NotDelivered;
    return clipboard_fallback(clipboard, password);
}

}  // namespace

std::string_view CompositorTarget::name_of(Delivery delivery) noexcept {
    switch (delivery) {
        case Delivery::Type: return "send_after_close";
        case Delivery::Paste: return "paste_after_close";
        case Delivery::AutotypeType: return "autotype_after_close";
        case Delivery::AutotypePaste: return "autotype_paste_after_close";
    }
    return "delivery";
}

bool CompositorTarget::still_there(Delivery delivery) const {
    const auto same = recheck();
    if (!same && !same.error().empty()) backend_logger()->debug("{}: {}", name_of(delivery), same.error());
    return same.has_value();
}

DeliveryOutcome CompositorTarget::send_after_close(std::span<std::uint8_t> secret) const {
    note_start(Delivery::Type, std::nullopt);
    const DeliveryOutcome outcome = [&] {
        const WipeOnReturn wipe(secret);
        // The re-check comes first, so a changed window is logged even when the secret is empty.
        if (!still_there(Delivery::Type) || secret.empty()) return DeliveryOutcome::NotDelivered;
        // An untypable secret is refused before any Wayland connection.
        auto map = map_for_typing(std::array{std::span<const std::uint8_t>(secret)},
                                  cuts_characters_beyond_bmp(window_words().window_class));
        if (!map) {
            report_untypable(map.error());
            return DeliveryOutcome::NotDelivered;
        }
        // The keys spell out the secret as its bytes do, so their storage is wiped too. The guard
        // is declared after `map` and so runs before the vector is freed.
        const WipeOnReturn keys_wipe(allocation_bytes(map->keys));
        auto keyboard = connect_keyboard(map->keymap.bytes());
        if (!keyboard) return DeliveryOutcome::NotDelivered;
        // The keys are valid only under the keymap made with them, which is why the keyboard above
        // was connected with that one.
        return send_keys(*keyboard, focus_id(), map->keys);
    }();
    note_result(Delivery::Type, outcome);
    return outcome;
}

DeliveryOutcome CompositorTarget::paste_after_close(std::span<std::uint8_t> secret, Clipboard& clipboard,
                                                    std::optional<PasteShortcut> shortcut) const {
    const PasteShortcut chord = shortcut.value_or(shortcut_for_class(chord_class()));
    note_start(Delivery::Paste, chord);
    const DeliveryOutcome outcome = [&] {
        const WipeOnReturn wipe(secret);
        // The fallback has finished with the secret before the guard wipes it: the return value is
        // computed before the locals are destroyed.
        if (!still_there(Delivery::Paste)) return clipboard_fallback(clipboard, secret);
        auto keyboard = connect_keyboard();
        if (!keyboard) return clipboard_fallback(clipboard, secret);
        return paste_core(*keyboard, clipboard, focus_id(), chord == PasteShortcut::CtrlShiftV, secret);
    }();
    note_result(Delivery::Paste, outcome);
    return outcome;
}

DeliveryOutcome CompositorTarget::autotype_after_close(AutotypeSequence& sequence) const {
    note_start(Delivery::AutotypeType, std::nullopt);
    const DeliveryOutcome outcome = [&] {
        const SequenceWipe drop(sequence);
        if (!still_there(Delivery::AutotypeType)) return DeliveryOutcome::NotDelivered;
        // No wipe guard is needed for these keys, since `AutotypeKeys` wipes them in its
        // destructor.
        auto keys = map_autotype(sequence, cuts_characters_beyond_bmp(window_words().window_class));
        if (!keys) {
            // The error is empty when the sequence was not deliverable at all; only an untypable
            // text comes with a reason to report.
            if (keys.error()) report_untypable(*keys.error());
            return DeliveryOutcome::NotDelivered;
        }
        auto keyboard = connect_keyboard(keys->keymap.bytes());
        if (!keyboard) return DeliveryOutcome::NotDelivered;
        return autotype_keys(*keyboard, focus_id(), sequence, *keys);
    }();
    note_result(Delivery::AutotypeType, outcome);
    return outcome;
}

DeliveryOutcome CompositorTarget::autotype_paste_after_close(AutotypeSequence& sequence,
                                                             std::span<std::uint8_t> password,
                                                             Clipboard& clipboard,
                                                             std::optional<PasteShortcut> shortcut) const {
    const PasteShortcut chord = shortcut.value_or(shortcut_for_class(chord_class()));
    note_start(Delivery::AutotypePaste, chord);
    const DeliveryOutcome outcome = [&] {
        const SequenceWipe drop(sequence);
        const WipeOnReturn password_wipe(password);
        if (!still_there(Delivery::AutotypePaste)) return password_fallback(clipboard, password);
        auto keyboard = connect_keyboard();
        if (!keyboard) return password_fallback(clipboard, password);
        // The autotyped text goes through its own single-read copy. `clipboard` serves only the
        // password fallback, which is no longer used once the paste has begun.
        OneFetchCopy text_copy;
        return autotype_paste(*keyboard, text_copy, kLoginReadLimit, focus_id(),
                              chord == PasteShortcut::CtrlShiftV, sequence);
    }();
    note_result(Delivery::AutotypePaste, outcome);
    return outcome;
}

}  // namespace quillet
