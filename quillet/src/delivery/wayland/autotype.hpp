// Autotype through the virtual keyboard: the login, Tab, then the password,
// typed into one window with a focus check before the Tab as before every
// other key. Return is never pressed. The pasted form delivers the login
// alone (see `autotype_paste`).
//
// Outcomes: `NotDelivered` only while nothing has reached the window; once
// the login went in, any stop is `Unverified`; `Delivered` only when the
// password went in as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "delivery_types.hpp"
#include "one_fetch_copy.hpp"
#include "wayland_keyboard.hpp"

namespace quillet {

// How long an autotype paste waits for the window to read the login: the
// paste paths' default retention.
inline constexpr std::chrono::milliseconds kLoginReadLimit{8000};

// Checks that `want` has the focus, then presses and releases Tab, each
// event with its round trip. `NotDelivered` when the focus moved or could
// not be read (nothing sent), `Unverified` when the key did not go through
// whole (it is released again), `Delivered` otherwise.
[[nodiscard]] DeliveryOutcome press_tab(KeySink& sink, std::string_view want);

// The keys of both secrets, each mapped once, and the keymap they are typed
// with; wiped when dropped.
struct AutotypeKeys {
    std::vector<Key> login;
    std::vector<Key> password;
    SecretBuffer keymap;
    AutotypeKeys() = default;
    AutotypeKeys(AutotypeKeys&&) noexcept = default;
    AutotypeKeys& operator=(AutotypeKeys&&) noexcept = default;
    AutotypeKeys(const AutotypeKeys&) = delete;
    AutotypeKeys& operator=(const AutotypeKeys&) = delete;
    ~AutotypeKeys();
};

// Both secrets mapped onto one keymap; refused (with why, or nothing when a
// secret is empty) unless both are non-empty and typable.
[[nodiscard]] std::expected<AutotypeKeys, std::optional<Untypable>> map_autotype(
    std::span<const std::uint8_t> login, std::span<const std::uint8_t> password);

// Types the login, presses Tab, types the password, from their keys.
[[nodiscard]] DeliveryOutcome autotype_keys(KeySink& sink, std::string_view want, const AutotypeKeys& keys);

// The same from the secrets, on a sink that carries the US keymap (so both
// must be printable ASCII). The secrets are wiped before it returns, on
// every path.
[[nodiscard]] DeliveryOutcome autotype_with(KeySink& sink, std::string_view want,
                                            std::span<std::uint8_t> login, std::span<std::uint8_t> password);

// Pastes the login through `login_copy` and keeps it on offer until it was
// read once (at most `fetch_limit`). The password is left out: on Wayland
// nothing tells the window's read of the login from a clipboard manager's,
// and a password pasted while the window's own read is still pending would
// land in the login field. So the outcome is `Unverified` once the login's
// chord went through, `NotDelivered` when the login could not be copied,
// and the single paste's outcome when the chord did not go through. Both
// secrets are wiped before it returns, on every path.
[[nodiscard]] DeliveryOutcome autotype_paste(KeySink& sink, FetchedClipboard& login_copy,
                                             std::chrono::milliseconds fetch_limit, std::string_view want,
                                             bool with_shift, std::span<std::uint8_t> login,
                                             std::span<std::uint8_t> password);

}  // namespace quillet
