// What an entry holds besides its password, in the store's common layout:
// line 1 is the password, a later line "Key: value" is a field, and a line
// starting with "otpauth://" holds a one-time-code URI. Line 1 may be such
// a URI (an entry for a one-time code alone); it is then no password. A
// field "autotype" spells out what an autotype delivers (see
// `extract_item`).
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

#include "autotype_sequence.hpp"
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
    // Index into `fields` of the "autotype" field, if the entry has one.
    std::optional<std::size_t> autotype;
    // The first otpauth:// line, line 1 included (without a CR before its
    // line feed).
    std::optional<std::string_view> otp_uri;
};

// The key of the field that spells out an autotype.
inline constexpr std::string_view autotype_key = "autotype";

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
    Autotype,     // the entry's autotype line, else login, Tab, password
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
// "autotype" (if the entry has an autotype line, or a login and a
// password), "one-time code" (if present), then every other field by its
// key as written (the autotype line is no item of its own).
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
    // An autotype line's word names something the entry has no value for:
    // a field it lacks or has empty, "user" without a login, "pass" without
    // a usable password, ":otp" without a one-time-code line.
    AutotypeNoValue,
    AutotypeUnknownWord,  // a ":" word that is no key or pause
    AutotypeEmptyLine,
};

// Why an item cannot be delivered, and for the autotype line's refusals
// the word concerned, as written.
struct ItemRefusal {
    ItemRefusal(ItemError why, std::string word_concerned = {})  // NOLINT(google-explicit-constructor)
        : error(why), word(std::move(word_concerned)) {}
    ItemError error;
    std::string word;
    friend bool operator==(const ItemRefusal&, const ItemRefusal&) = default;
};

struct ExtractedItem {
    // The item; for autotype the password when line 1 is one (what the
    // clipboard gets instead of a form), else empty.
    SecretBuffer secret;
    AutotypeSequence autotype;  // autotype only
};

// The longest pause an autotype line may ask for.
inline constexpr std::chrono::milliseconds kLongestAutotypePause{60000};

// The chosen item's bytes, copied out of `plaintext` (which the caller
// wipes); a one-time code is made for `now` and its key wiped at once.
//
// An autotype follows the entry's autotype line when it has one: words
// separated by blanks, each a step, in order:
//   "pass", "password"        line 1
//   "user"                    the login, as the login item finds it
//   "path"                    `entry_name`, the entry's name in the store
//   "basename", "filename"    its last part
//   ":tab", ":space", ":enter"  that key
//   ":delay"                  a pause of one second; ":delay=MS" of MS ms
//   ":otp"                    the one-time code, made when it is reached
//   any other word            the value of the field of that name
// Any word that cannot be delivered refuses the whole autotype, naming the
// word. Without the line, the autotype is the login, Tab, the password.
[[nodiscard]] std::expected<ExtractedItem, ItemRefusal> extract_item(const SecretBuffer& plaintext,
                                                                     const ItemChoice& choice,
                                                                     std::chrono::sys_seconds now,
                                                                     std::string_view entry_name);

}  // namespace quillet
