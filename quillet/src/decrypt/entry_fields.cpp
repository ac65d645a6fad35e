/*
 * Splits a decrypted entry into views of its password, fields and one-time-code URI, lists what
 * can be delivered and copies out the chosen item. `parse_entry` builds the layout that both
 * `entry_items` and `extract_item` work from; its views are good only while the plaintext lives.
 * `extract_item` parses again on each call and returns copies, so its result no longer depends on
 * the plaintext. An autotype line is turned into steps word by word, and the first word that fails
 * discards the steps gathered so far.
 */
#include "entry_fields.hpp"

#include <algorithm>
#include <charconv>
#include <span>

#include "totp.hpp"
#include "utf8.hpp"

namespace quillet {

namespace {

constexpr std::string_view separator = ": ";

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view text) noexcept {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

SecretBuffer copy_of(std::string_view bytes) {
    SecretBuffer copy(bytes.size());
    copy.append(bytes);
    return copy;
}

ItemError from_uri_error(OtpUriError error) {
    switch (error) {
        case OtpUriError::CounterBased:
            return ItemError::CounterBasedCode;
        case OtpUriError::Malformed:
            return ItemError::MalformedCodeUri;
        case OtpUriError::MissingSecret:
            return ItemError::MissingCodeSecret;
        case OtpUriError::BadSecret:
            return ItemError::BadCodeSecret;
        case OtpUriError::UnknownAlgorithm:
            return ItemError::UnknownCodeAlgorithm;
        case OtpUriError::BadDigits:
            return ItemError::BadCodeDigits;
        case OtpUriError::BadPeriod:
            return ItemError::BadCodePeriod;
    }
    // Reached only by a value that none of the cases names.
    return ItemError::MalformedCodeUri;
}

// Parses the URI afresh on each call and makes the code for `now`. The key is released before the
// code is checked, so the failing path drops it too.
std::expected<SecretBuffer, ItemError> one_time_code(const EntryLayout& layout,
                                                     std::chrono::sys_seconds now) {
    if (!layout.otp_uri) return std::unexpected(ItemError::NoOneTimeCode);
    std::expected<TotpParameters, OtpUriError> parameters = parse_otpauth_uri(*layout.otp_uri);
    if (!parameters) return std::unexpected(from_uri_error(parameters.error()));
    std::optional<SecretBuffer> code = totp_code(*parameters, now);
    // The key is of no further use once the code is made.
    parameters->key.release();
    if (!code) return std::unexpected(ItemError::CodeUnavailable);
    return std::move(*code);
}

// The index was settled by key alone, so an empty value is an error here and not a reason to try
// the next key: with "login: " left empty and "user: bob" present, the result is EmptyValue, not
// "bob".
std::expected<std::string_view, ItemError> login_of(const EntryLayout& layout) {
    if (!layout.login) return std::unexpected(ItemError::NoLogin);
    const std::string_view value = layout.fields[*layout.login].value;
    if (value.empty()) return std::unexpected(ItemError::EmptyValue);
    return value;
}

// Gives an index, not a pointer or iterator, so that it stays right when the layout is copied or
// moved.
std::optional<std::size_t> field_index(const EntryLayout& layout, std::string_view key) {
    const auto found = std::find_if(layout.fields.begin(), layout.fields.end(),
                                    [key](const EntryField& field) { return same_key(field.key, key); });
    if (found == layout.fields.end()) return std::nullopt;
    return static_cast<std::size_t>(found - layout.fields.begin());
}

// ":delay=MS": decimal digits only, at most the longest pause.
std::optional<std::chrono::milliseconds> pause_of(std::string_view digits) {
    unsigned long ms = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    // from_chars stops quietly at the first character that is no digit, so "250ms" would pass as
    // 250 without the check on `end`. A sign is refused for an unsigned type, and a number too
    // large for it sets `error`.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    if (ms > static_cast<unsigned long>(kLongestAutotypePause.count())) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

// The steps of an autotype line, every value copied out of the plaintext.
std::expected<AutotypeSequence, ItemRefusal> autotype_from_line(const EntryLayout& layout, std::string_view line,
                                                                std::string_view entry_name,
                                                                std::chrono::sys_seconds now) {
    using Kind = AutotypeStep::Kind;
    AutotypeSequence sequence;
    const auto add = [&sequence](Kind kind, std::string_view text = {}, std::chrono::milliseconds pause = {}) {
        AutotypeStep step;
        step.kind = kind;
        if (kind == Kind::Text) step.text = copy_of(text);
        step.pause = pause;
        sequence.steps.push_back(std::move(step));
    };
    std::string_view rest = line;
    // Each pass takes one word and adds one step or returns a refusal: "user :tab pass" gives
    // Text, Tab, Text. The built-in words are compared exactly and come before the field lookup,
    // so a field called "path" cannot be reached from here, while "Path" is no built-in word and
    // does find it.
    while (true) {
        while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
        std::size_t end = 0;
        while (end < rest.size() && !is_blank(rest[end])) ++end;
        const std::string_view word = rest.substr(0, end);
        rest.remove_prefix(end);
        // The refusal carries the word as the line spells it, which names the missing thing
        // without giving away a value.
        const auto no_value = [word] { return std::unexpected(ItemRefusal(ItemError::AutotypeNoValue, std::string(word))); };

        if (word == "pass" || word == "password") {
            if (!layout.password) return no_value();
            add(Kind::Text, *layout.password);
        } else if (word == "user") {
            // A missing login and an empty one end in the same refusal here, whereas the login
            // item tells them apart.
            const auto login = login_of(layout);
            if (!login) return no_value();
            add(Kind::Text, *login);
        } else if (word == "path" || word == "basename" || word == "filename") {
            std::string_view name = entry_name;
            // For "web/mail/alice" this leaves "alice"; a name without a slash is kept whole, and
            // one that ends in a slash becomes empty and is refused below.
            if (word != "path" && name.rfind('/') != std::string_view::npos) name.remove_prefix(name.rfind('/') + 1);
            if (name.empty()) return no_value();
            add(Kind::Text, name);
        } else if (word == ":tab") {
            add(Kind::Tab);
        } else if (word == ":space") {
            add(Kind::Space);
        } else if (word == ":enter") {
            add(Kind::Enter);
        } else if (word == ":delay") {
            add(Kind::Pause, {}, std::chrono::seconds(1));
        } else if (word.starts_with(":delay=")) {
            // 7 is the length of ":delay=". What follows may be empty, which `pause_of` refuses.
            const auto pause = pause_of(word.substr(7));
            if (!pause) return std::unexpected(ItemRefusal(ItemError::AutotypeUnknownWord, std::string(word)));
            add(Kind::Pause, {}, *pause);
        } else if (word == ":otp") {
            if (!layout.otp_uri) return no_value();
            // A repeated ":otp" adds another Code step but shares the one generator, so the URI is
            // parsed and tried once for the whole line.
            if (!sequence.code) {
                std::expected<TotpParameters, OtpUriError> parameters = parse_otpauth_uri(*layout.otp_uri);
                if (!parameters)
                    return std::unexpected(ItemRefusal(from_uri_error(parameters.error()), std::string(word)));
                // A code that cannot be made now will not be made later.
                if (!totp_code(*parameters, now))
                    return std::unexpected(ItemRefusal(ItemError::CodeUnavailable, std::string(word)));
                // The closure takes over the parameters and reads the clock when called, not
                // `now`: pauses earlier in the line could otherwise outlast the code.
                sequence.code = [kept = std::move(*parameters)]() {
                    return code_for_typing(kept, std::chrono::system_clock::now());
                };
            }
            add(Kind::Code);
        } else if (word.starts_with(':')) {
            // Stands after the known colon words and before the field lookup, so a slip such as
            // ":tba" is reported as unknown and is never looked up as a field.
            return std::unexpected(ItemRefusal(ItemError::AutotypeUnknownWord, std::string(word)));
        } else {
            // Words end at blanks, so a field whose key contains one, such as "recovery code",
            // cannot be named in an autotype line.
            const std::optional<std::size_t> field = field_index(layout, word);
            if (!field || layout.fields[*field].value.empty()) return no_value();
            add(Kind::Text, layout.fields[*field].value);
        }
    }
    // Happens when the line's value is empty or nothing but blanks.
    if (sequence.steps.empty()) return std::unexpected(ItemRefusal(ItemError::AutotypeEmptyLine));
    return sequence;
}

}  // namespace

std::optional<std::string_view> first_line_password(std::string_view plaintext) {
    const std::size_t end = plaintext.find('\n');
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    const std::string_view line = plaintext.substr(0, end);
    // A one-time-code URI on line 1 holds a key, not a password.
    if (line.find('\r') != std::string_view::npos || is_otpauth_line(line)) return std::nullopt;
    return line;
}

std::string item_label(const ItemChoice& choice) {
    switch (choice.kind) {
        case ItemKind::Password: return "password";
        case ItemKind::Login: return "login";
        case ItemKind::Autotype: return "autotype";
        case ItemKind::OneTimeCode: return "one-time code";
        case ItemKind::Field: return choice.key;
    }
    return "password";
}

bool same_key(std::string_view a, std::string_view b) noexcept {
    // The sizes are compared first because std::equal takes no end for `b` and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

EntryLayout parse_entry(std::string_view plaintext) {
    EntryLayout layout;
    layout.password = first_line_password(plaintext);

    const std::size_t first_end = plaintext.find('\n');
    // An entry that holds only a one-time code has its URI on line 1, with
    // or without a line feed after it.
    std::string_view first_line = plaintext.substr(0, first_end);
    // The carriage return is dropped for the URI test alone. `first_line_password` looks at the
    // untouched line, so a password line ending in CR LF still yields no password.
    if (first_line.ends_with('\r')) first_line.remove_suffix(1);
    if (is_otpauth_line(first_line)) layout.otp_uri = first_line;
    std::string_view rest =
        first_end == std::string_view::npos ? std::string_view{} : plaintext.substr(first_end + 1);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);

        // Tested before the field split, so a URI never shows up as a field even if it contains ":
        // ". Later URIs are skipped, not only left unused.
        if (is_otpauth_line(line)) {
            if (!layout.otp_uri) layout.otp_uri = line;
            continue;
        }
        // The first separator splits the line: "note: a: b" has the key "note" and the value "a:
        // b". The space is required, so "user:bob" is no field.
        const std::size_t split = line.find(separator);
        if (split == std::string_view::npos) continue;
        const std::string_view key = trim_blanks(line.substr(0, split));
        // Unlike the key, the value keeps its blanks, since they may be part of a secret: "pin:
        // 12" gives " 12".
        const std::string_view value = line.substr(split + separator.size());
        if (key.empty() || !is_valid_utf8(key) || value.find('\r') != std::string_view::npos) continue;
        const bool seen = std::any_of(layout.fields.begin(), layout.fields.end(),
                                      [key](const EntryField& field) { return same_key(field.key, key); });
        if (!seen) layout.fields.push_back({key, value});
    }

    // The preference list is the outer loop, so an entry with "email" above "username" still gets
    // "username" as its login. If no key matches, the last lookup leaves `login` absent.
    for (const std::string_view wanted : login_keys) {
        layout.login = field_index(layout, wanted);
        if (layout.login) break;
    }
    layout.autotype = field_index(layout, autotype_key);
    return layout;
}

std::vector<EntryItem> entry_items(const EntryLayout& layout) {
    std::vector<EntryItem> items;
    const auto add = [&items](ItemChoice choice) {
        // Made before the push, which moves the key out of `choice`.
        std::string label = item_label(choice);
        items.push_back({std::move(choice), std::move(label)});
    };
    if (layout.password) add({ItemKind::Password, {}});
    if (layout.login) add({ItemKind::Login, {}});
    // A line of its own is enough to offer autotype, even without a login or password; whether its
    // words can be delivered shows only in `extract_item`.
    if (layout.autotype || (layout.login && layout.password)) add({ItemKind::Autotype, {}});
    if (layout.otp_uri) add({ItemKind::OneTimeCode, {}});
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        // An absent index equals no `i`, so nothing is skipped then. Only the field chosen as
        // login is left out: with both "login" and "email" present, "email" is still listed.
        if (layout.login == i || layout.autotype == i) continue;
        add({ItemKind::Field, std::string(layout.fields[i].key)});
    }
    return items;
}

std::expected<ExtractedItem, ItemRefusal> extract_item(const SecretBuffer& plaintext, const ItemChoice& choice,
                                                       std::chrono::sys_seconds now, std::string_view entry_name) {
    const EntryLayout layout = parse_entry(plaintext.view());
    ExtractedItem item;
    switch (choice.kind) {
        case ItemKind::Password:
            if (!layout.password) return std::unexpected(ItemError::PasswordUnusable);
            item.secret = copy_of(*layout.password);
            return item;
        case ItemKind::Login: {
            const auto login = login_of(layout);
            if (!login) return std::unexpected(login.error());
            item.secret = copy_of(*login);
            return item;
        }
        case ItemKind::Autotype: {
            if (layout.autotype) {
                auto sequence = autotype_from_line(layout, layout.fields[*layout.autotype].value, entry_name, now);
                if (!sequence) return std::unexpected(std::move(sequence.error()));
                item.autotype = std::move(*sequence);
                // Without a usable password the secret stays empty, and that is no error: the line
                // may not need one.
                if (layout.password) item.secret = copy_of(*layout.password);
                return item;
            }
            const auto login = login_of(layout);
            if (!login) return std::unexpected(login.error());
            if (!layout.password) return std::unexpected(ItemError::PasswordUnusable);
            item.autotype = login_tab_password(bytes_of(*login), bytes_of(*layout.password));
            item.secret = copy_of(*layout.password);
            return item;
        }
        case ItemKind::OneTimeCode: {
            auto code = one_time_code(layout, now);
            if (!code) return std::unexpected(code.error());
            item.secret = std::move(*code);
            return item;
        }
        case ItemKind::Field: {
            // Trimmed because the parsed keys are. Login and autotype fields are found here too,
            // although `entry_items` does not list them as fields.
            const std::optional<std::size_t> found = field_index(layout, trim_blanks(choice.key));
            if (!found) return std::unexpected(ItemError::NoField);
            const std::string_view value = layout.fields[*found].value;
            if (value.empty()) return std::unexpected(ItemError::EmptyValue);
            item.secret = copy_of(value);
            return item;
        }
    }
    // Reached only by a kind outside the enumerators.
    return std::unexpected(ItemError::NoField);
}

}  // namespace quillet
