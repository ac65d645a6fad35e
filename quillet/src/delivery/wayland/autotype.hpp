// Autotype through the virtual keyboard: the steps of an `AutotypeSequence`
// (by default the login, Tab, then the password) typed into one window,
// with a focus check before every key, text or not. The pasted form
// delivers the first text alone (see `autotype_paste`).
//
// Outcomes: `NotDelivered` only while nothing has reached the window; once
// a key went in, any stop is `Unverified`; `Delivered` only when every step
// went in.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "autotype_sequence.hpp"
#include "delivery_types.hpp"
#include "one_fetch_copy.hpp"
#include "wayland_keyboard.hpp"

namespace quillet {

// How long an autotype paste waits for the window to read the login: the
// paste paths' default retention.
inline constexpr std::chrono::milliseconds kLoginReadLimit{8000};

// Checks that `want` has the focus, then presses and releases the key of
// evdev `code`, each event with its round trip. `NotDelivered` when the
// focus moved or could not be read (nothing sent), `Unverified` when the
// key did not go through whole (it is released again), `Delivered`
// otherwise.
[[nodiscard]] DeliveryOutcome press_key(KeySink& sink, std::string_view want, std::uint32_t code);

// The keys of every text of a sequence, mapped once onto one keymap (text
// i's keys end at `ends[i]`); wiped when dropped.
struct AutotypeKeys {
    std::vector<Key> keys;
    std::vector<std::size_t> ends;
    SecretBuffer keymap;
    AutotypeKeys() = default;
    AutotypeKeys(AutotypeKeys&&) noexcept = default;
    AutotypeKeys& operator=(AutotypeKeys&&) noexcept = default;
    AutotypeKeys(const AutotypeKeys&) = delete;
    AutotypeKeys& operator=(const AutotypeKeys&) = delete;
    ~AutotypeKeys();
};

// The texts of `sequence` mapped onto one keymap (a one-time code is digits,
// which every keymap has). Refused, with why, when a text is untypable; with
// nothing when a text is empty or there is no step at all.
[[nodiscard]] std::expected<AutotypeKeys, std::optional<Untypable>> map_autotype(
    const AutotypeSequence& sequence, bool bmp_only = false);

// Delivers `sequence` from its keys: texts typed, keys pressed, pauses
// waited, a one-time code made when it is reached (after the wait it asks
// for) and typed. Drops each text once it is handed on, and the whole
// sequence before it returns.
[[nodiscard]] DeliveryOutcome autotype_keys(KeySink& sink, std::string_view want, AutotypeSequence& sequence,
                                            const AutotypeKeys& keys);

// The same on a sink that carries the US keymap (so every text must be
// printable ASCII).
[[nodiscard]] DeliveryOutcome autotype_with(KeySink& sink, std::string_view want, AutotypeSequence& sequence);

// Presses the keys and waits the pauses before the first text, pastes that
// text through `text_copy` and keeps it on offer until it was read once (at
// most `fetch_limit`). Every step after it is left out: on Wayland nothing
// tells the window's read of the text from a clipboard manager's, and a
// second text pasted while the window's own read is still pending would
// land in the first field. So the outcome is `Unverified` once the text's
// chord went through and steps were left out (`Delivered` when none were
// and the text was read), `NotDelivered` when nothing was sent, and the
// single paste's outcome when the chord did not go through. The sequence is
// dropped before it returns, on every path.
[[nodiscard]] DeliveryOutcome autotype_paste(KeySink& sink, FetchedClipboard& text_copy,
                                             std::chrono::milliseconds fetch_limit, std::string_view want,
                                             bool with_shift, AutotypeSequence& sequence);

}  // namespace quillet
