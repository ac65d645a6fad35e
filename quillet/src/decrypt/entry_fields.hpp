// What an entry holds besides its password, in the store's common layout:
// line 1 is the password, a later line "Key: value" is a field, and a line
// starting with "otpauth://" holds a one-time-code URI. Line 1 may be such
// a URI (an entry for a one-time code alone); it is then no password.
//
// The parse only points into the plaintext; `extract_item` copies the one
// item the user chose into a SecretBuffer of its own, so that the caller can
// wipe the whole plaintext at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secret_buffer.hpp"

namespace quillet {

struct EntryField {
    std::string_view key;    // blanks around it trimmed
    std::string_view value;  // the rest of the line after ": "
};

struct EntryLayout {
    // The first line, when it is usable as a password (`first_line_password`).
    std::optional<std::string_view> password;
    // The first line of each key (keys compared without regard to ASCII
    // case), in entry order.
    std::vector<EntryField> fields;
    // Index into `fields` of the first of `login_keys` the entry has.
    std::optional<std::size_t> login;
    // The first otpauth:// line, line 1 included (without a CR before its
    // line feed).
    std::optional<std::string_view> otp_uri;
};

// The keys that name the login, in order of preference.
inline constexpr std::array<std::string_view, 4> login_keys{"login", "username", "user", "email"};

// Line 1 when it can be a password: a line feed ends it, and it is not
// empty, holds no carriage return and is not an otpauth:// URI (which holds
// a key). The one rule for the first line, wherever it is taken.
[[nodiscard]] std::optional<std::string_view> first_line_password(std::string_view plaintext);

// Keys are compared without regard to ASCII case.
[[nodiscard]] bool same_key(std::string_view a, std::string_view b) noexcept;

// Lines after the first end at a line feed, or at a carriage return and a
// line feed. A field line has a key before its first ": " that is not empty
// once blanks (spaces, tabs) are trimmed and is valid UTF-8 (it is shown in
// the picker); a line whose value still holds a carriage return is no field,
// since pasting it could press Return.
[[nodiscard]] EntryLayout parse_entry(std::string_view plaintext);

// What can be delivered of an entry.
enum class ItemKind : std::uint8_t {
    Password,     // line 1
    Login,        // the value of the login field
    Autotype,     // login, Tab, password
    OneTimeCode,  // the current code of the otpauth:// line
    Field,        // the value of the field named `key`
};

struct ItemChoice {
    ItemKind kind = ItemKind::Password;
    std::string key;  // ItemKind::Field only
    friend bool operator==(const ItemChoice&, const ItemChoice&) = default;
};

struct EntryItem {
    ItemChoice choice;
    std::string label;  // what the picker shows; never a value
};

// An item's label: "password", "login", "autotype", "one-time code", or a
// field's key as written.
[[nodiscard]] std::string item_label(const ItemChoice& choice);

// The deliverable items in picker order: "password", "login" (if present),
// "autotype" (if both), "one-time code" (if present), then every other
// field by its key as written.
[[nodiscard]] std::vector<EntryItem> entry_items(const EntryLayout& layout);

enum class ItemError : std::uint8_t {
    PasswordUnusable,
    NoLogin,
    NoOneTimeCode,
    NoField,
    EmptyValue,
    CounterBasedCode,
    MalformedCodeUri,
    MissingCodeSecret,
    BadCodeSecret,
    UnknownCodeAlgorithm,
    BadCodeDigits,
    BadCodePeriod,
    CodeUnavailable,  // the MAC could not be made
};

struct ExtractedItem {
    SecretBuffer secret;  // the item; for autotype the password
    SecretBuffer login;   // autotype only
};

// The chosen item's bytes, copied out of `plaintext` (which the caller
// wipes); a one-time code is made for `now` and its key wiped at once.
[[nodiscard]] std::expected<ExtractedItem, ItemError> extract_item(const SecretBuffer& plaintext,
                                                                   const ItemChoice& choice,
                                                                   std::chrono::sys_seconds now);

}  // namespace quillet
