// Autotype through the virtual keyboard: the login, Tab, then the password,
// into one window, built from `send_with` and `paste_core` in sequence with
// a focus check before the Tab as before every other key. Return is never
// pressed.
//
// Outcomes: `NotDelivered` only while nothing has reached the window; once
// the login went in, any stop is `Unverified`; `Delivered` only when the
// password went in as well.
#pragma once

#include <chrono>
#include <cstdint>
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

// The keys of both secrets, each mapped once; wiped when dropped.
struct AutotypeKeys {
    std::vector<Key> login;
    std::vector<Key> password;
    AutotypeKeys() = default;
    AutotypeKeys(AutotypeKeys&&) noexcept = default;
    AutotypeKeys& operator=(AutotypeKeys&&) noexcept = default;
    AutotypeKeys(const AutotypeKeys&) = delete;
    AutotypeKeys& operator=(const AutotypeKeys&) = delete;
    ~AutotypeKeys();
};

// Both secrets mapped, when both are non-empty and typable on the US keymap.
[[nodiscard]] std::optional<AutotypeKeys> map_autotype(std::span<const std::uint8_t> login,
                                                       std::span<const std::uint8_t> password);

// Types the login, presses Tab, types the password, from their keys.
[[nodiscard]] DeliveryOutcome autotype_keys(KeySink& sink, std::string_view want, const AutotypeKeys& keys);

// The same from the secrets, which are wiped before it returns, on every
// path.
[[nodiscard]] DeliveryOutcome autotype_with(KeySink& sink, std::string_view want,
                                            std::span<std::uint8_t> login, std::span<std::uint8_t> password);

// Pastes the login through `login_copy`, waits until the window has read it
// (at most `fetch_limit`), presses Tab, and pastes the password through
// `clipboard` as a single paste does. The password is never in the
// clipboard before the login was read. Both secrets are wiped before it
// returns, on every path.
[[nodiscard]] DeliveryOutcome autotype_paste(KeySink& sink, FetchedClipboard& login_copy,
                                             std::chrono::milliseconds fetch_limit, Clipboard& clipboard,
                                             std::string_view want, bool with_shift,
                                             std::span<std::uint8_t> login, std::span<std::uint8_t> password);


}  // namespace quillet
