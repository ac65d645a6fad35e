// A decrypted entry's plaintext, as anyone who can write to a shared store
// may craft it: the field layout, the item list, every item extracted, and
// the otpauth:// URI (percent-encoded values, a secret in groups) with its
// base32 key, and the autotype line's steps. The first 8 bytes of the input are
// the clock (seconds since 1970, little endian), the rest is the plaintext.
//
// SecretBuffer takes its blocks from the heap here, as in its unit tests,
// and every block must come back wiped. The program's locked pages cost
// five system calls per block (most of an execution, since every item
// extracted is a buffer of its own), and a page of its own would hide from
// AddressSanitizer a read or write past a block's end.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry_fields.hpp"
#include "secret_buffer.hpp"
#include "status_texts.hpp"
#include "totp.hpp"
#include "utf8.hpp"

namespace {

using namespace quillet;

[[noreturn]] void fault() {
    __builtin_trap();
}

void require(bool condition) {
    if (!condition) fault();
}

bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

std::string_view view_of(const SecretBuffer& buffer) {
    return {reinterpret_cast<const char*>(buffer.data()), buffer.size()};
}

void check_layout(const EntryLayout& layout, std::string_view plaintext) {
    if (layout.password) {
        require(inside(*layout.password, plaintext) && layout.password->data() == plaintext.data());
        require(!layout.password->empty() &&
                layout.password->find_first_of("\r\n") == std::string_view::npos);
        require(plaintext.size() > layout.password->size() && plaintext[layout.password->size()] == '\n');
        // A one-time-code URI holds its key: it is never the password.
        require(!layout.password->starts_with("otpauth://"));
    }
    // A URI on line 1 is the entry's one-time code, whatever follows.
    std::string_view first_line = plaintext.substr(0, plaintext.find('\n'));
    if (first_line.ends_with('\r')) first_line.remove_suffix(1);
    if (first_line.starts_with("otpauth://")) require(layout.otp_uri == first_line);
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        const EntryField& field = layout.fields[i];
        require(inside(field.key, plaintext) && inside(field.value, plaintext));
        require(!field.key.empty() && is_valid_utf8(field.key));
        require(field.key.front() != ' ' && field.key.front() != '\t');
        require(field.key.back() != ' ' && field.key.back() != '\t');
        require(field.value.find_first_of("\r\n") == std::string_view::npos);
        // The first line of a key wins: no later field repeats it.
        for (std::size_t j = 0; j < i; ++j) require(!same_key(layout.fields[j].key, field.key));
    }
    if (layout.login) {
        require(*layout.login < layout.fields.size());
        const std::string_view key = layout.fields[*layout.login].key;
        const auto rank = [&](std::string_view k) {
            return std::find_if(login_keys.begin(), login_keys.end(),
                                [&](std::string_view login) { return same_key(login, k); });
        };
        require(rank(key) != login_keys.end());
        // The first of the login keys in preference order, not in entry order.
        for (const EntryField& other : layout.fields) require(rank(other.key) >= rank(key));
    } else {
        for (const EntryField& field : layout.fields)
            for (std::string_view login : login_keys) require(!same_key(login, field.key));
    }
    if (layout.autotype) {
        require(*layout.autotype < layout.fields.size() && same_key(layout.fields[*layout.autotype].key, "autotype"));
    } else {
        for (const EntryField& field : layout.fields) require(!same_key(field.key, "autotype"));
    }
    if (layout.otp_uri) {
        require(inside(*layout.otp_uri, plaintext) && layout.otp_uri->starts_with("otpauth://"));
        require(layout.otp_uri->find('\n') == std::string_view::npos);
    }
}

void check_code(const SecretBuffer& code) {
    require(code.size() >= 6 && code.size() <= 8);
    for (std::uint8_t digit : code.bytes()) require(digit >= '0' && digit <= '9');
}

constexpr std::string_view kEntryName = "web/mail";

// A step as text: "=VALUE" for a text, "<tab>", "<space>", "<enter>",
// "<pause MS>", "<code>".
std::string described(const AutotypeStep& step) {
    switch (step.kind) {
        case AutotypeStep::Kind::Text: return "=" + std::string(view_of(step.text));
        case AutotypeStep::Kind::Tab: return "<tab>";
        case AutotypeStep::Kind::Space: return "<space>";
        case AutotypeStep::Kind::Enter: return "<enter>";
        case AutotypeStep::Kind::Pause: return "<pause " + std::to_string(step.pause.count()) + ">";
        case AutotypeStep::Kind::Code: return "<code>";
    }
    return {};
}

const EntryField* field_named(const EntryLayout& layout, std::string_view key) {
    for (const EntryField& field : layout.fields)
        if (same_key(field.key, key)) return &field;
    return nullptr;
}

// What one word of an autotype line delivers, worked out apart from the
// parser; nothing when the entry cannot fill it.
std::optional<std::string> expected_step(const EntryLayout& layout, std::string_view word) {
    const auto text = [](std::string_view value) -> std::optional<std::string> {
        if (value.empty()) return std::nullopt;
        return "=" + std::string(value);
    };
    if (word == "pass" || word == "password") return layout.password ? text(*layout.password) : std::nullopt;
    if (word == "user") return layout.login ? text(layout.fields[*layout.login].value) : std::nullopt;
    if (word == "path") return text(kEntryName);
    if (word == "basename" || word == "filename") return text(kEntryName.substr(kEntryName.rfind('/') + 1));
    if (word == ":tab") return "<tab>";
    if (word == ":space") return "<space>";
    if (word == ":enter") return "<enter>";
    if (word == ":delay") return "<pause 1000>";
    if (word.starts_with(":delay=")) {
        const std::string_view digits = word.substr(7);
        if (digits.empty()) return std::nullopt;
        unsigned long long ms = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            ms = std::min(ms * 10 + static_cast<unsigned>(c - '0'), 1'000'000ULL);
        }
        if (ms > 60000) return std::nullopt;
        return "<pause " + std::to_string(ms) + ">";
    }
    if (word == ":otp") return layout.otp_uri ? std::optional<std::string>("<code>") : std::nullopt;
    if (word.starts_with(':')) return std::nullopt;
    const EntryField* field = field_named(layout, word);
    return field ? text(field->value) : std::nullopt;
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// An autotype line: the steps are its words' in order; a refusal names the
// first word that cannot be filled (or the empty line), and a word this
// check can fill is refused only for a one-time-code URI that does not
// parse.
void check_autotype_line(const EntryLayout& layout, const std::expected<ExtractedItem, ItemRefusal>& extracted) {
    const std::vector<std::string_view> words = words_of(layout.fields[*layout.autotype].value);
    std::vector<std::string> expected;
    std::optional<std::string_view> unfilled;
    for (std::string_view word : words) {
        auto step = expected_step(layout, word);
        if (!step) {
            unfilled = word;
            break;
        }
        expected.push_back(std::move(*step));
    }
    if (!extracted) {
        const ItemRefusal& refusal = extracted.error();
        if (words.empty()) {
            require(refusal.error == ItemError::AutotypeEmptyLine);
            return;
        }
        if (unfilled) {
            require(refusal.word == *unfilled || refusal.word == ":otp");
        } else {
            require(refusal.word == ":otp" && refusal.error != ItemError::AutotypeNoValue &&
                    refusal.error != ItemError::AutotypeUnknownWord);
        }
        return;
    }
    require(!words.empty() && !unfilled);
    const AutotypeSequence& sequence = extracted->autotype;
    require(sequence.steps.size() == expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) require(described(sequence.steps[i]) == expected[i]);
    const bool has_code = std::find(expected.begin(), expected.end(), "<code>") != expected.end();
    require(static_cast<bool>(sequence.code) == has_code);
}

void check_item(const EntryLayout& layout, const SecretBuffer& plaintext, const EntryItem& item,
                std::chrono::sys_seconds now) {
    require(!item.label.empty());
    auto extracted = extract_item(plaintext, item.choice, now, kEntryName);
    if (item.choice.kind == ItemKind::Autotype && layout.autotype) check_autotype_line(layout, extracted);
    // A failure has its status text; no item a list offers lacks its source.
    if (!extracted) {
        require(!item_error_text(extracted.error(), item.choice).empty());
        switch (extracted.error().error) {
            case ItemError::NoLogin:
                require(!layout.login);
                break;
            case ItemError::NoOneTimeCode:
                require(!layout.otp_uri);
                break;
            case ItemError::PasswordUnusable:
                require(!layout.password);
                break;
            default:
                break;
        }
        return;
    }
    const std::string_view secret = view_of(extracted->secret);
    switch (item.choice.kind) {
        case ItemKind::Password:
            require(layout.password && secret == *layout.password);
            break;
        case ItemKind::Login:
            require(layout.login && secret == layout.fields[*layout.login].value && !secret.empty());
            break;
        case ItemKind::Autotype:
            // The clipboard's share: the password, when the entry has one.
            require(layout.password ? secret == *layout.password : secret.empty());
            if (!layout.autotype) {
                const AutotypeSequence& sequence = extracted->autotype;
                require(layout.login && sequence.steps.size() == 3 &&
                        described(sequence.steps[0]) == "=" + std::string(layout.fields[*layout.login].value) &&
                        described(sequence.steps[1]) == "<tab>" && described(sequence.steps[2]) == "=" + std::string(secret));
            }
            break;
        case ItemKind::OneTimeCode:
            check_code(extracted->secret);
            break;
        case ItemKind::Field: {
            const auto field =
                std::find_if(layout.fields.begin(), layout.fields.end(),
                             [&](const EntryField& f) { return same_key(f.key, item.choice.key); });
            require(field != layout.fields.end() && secret == field->value && !secret.empty());
            break;
        }
    }
    if (item.choice.kind != ItemKind::Autotype) require(extracted->autotype.steps.empty());
}

// The URI's type: the text between "otpauth://" and the next "/", lowered.
std::string uri_type(std::string_view uri) {
    if (!uri.starts_with("otpauth://")) return {};
    const std::string_view rest = uri.substr(10);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    std::string type(rest.substr(0, slash));
    for (char& c : type) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return type;
}

void check_uri(std::string_view uri, std::chrono::sys_seconds now) {
    auto parameters = parse_otpauth_uri(uri);
    if (!parameters) {
        require((parameters.error() == OtpUriError::CounterBased) == (uri_type(uri) == "hotp"));
        return;
    }
    require(uri_type(uri) == "totp" && uri.find('?') != std::string_view::npos);
    // Label and issuer are decoded from the URI's own text: never longer.
    require(parameters->label.size() + parameters->issuer.size() <= uri.size());
    require(parameters->digits >= 6 && parameters->digits <= 8);
    require(parameters->period >= 1);
    require(!parameters->key.empty());
    if (auto code = totp_code(*parameters, now)) check_code(*code);
}

// The decoded length is what the text's length says, and letters decode the
// same in either case.
void check_base32(std::string_view text) {
    const auto decoded = decode_base32(text);
    if (!decoded) return;
    std::string_view unpadded = text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    require(decoded->size() == unpadded.size() * 5 / 8);
    std::string lower(text);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const auto again = decode_base32(lower);
    require(again && view_of(*again) == view_of(*decoded));
}

void* heap_allocate(std::size_t bytes) {
    return std::malloc(bytes);
}

void heap_deallocate(void* block, std::size_t bytes) {
    const auto* begin = static_cast<const std::uint8_t*>(block);
    require(std::all_of(begin, begin + bytes, [](std::uint8_t b) { return b == 0; }));
    std::free(block);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    secret_buffer_detail::allocator() = {heap_allocate, heap_deallocate};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t clock = 0;
    std::memcpy(&clock, data, sizeof clock);
    // Up to the year 2500; the code is made for any step within it.
    const std::chrono::sys_seconds now{
        std::chrono::seconds(static_cast<std::int64_t>(clock % 16'725'225'600ULL))};
    SecretBuffer plaintext(size - 8);
    plaintext.append(std::string_view(reinterpret_cast<const char*>(data + 8), size - 8));
    const std::string_view text = view_of(plaintext);

    const EntryLayout layout = parse_entry(text);
    check_layout(layout, text);
    const std::vector<EntryItem> items = entry_items(layout);
    for (const EntryItem& item : items) check_item(layout, plaintext, item, now);
    // Items the list does not offer fail with a reason, never a crash.
    for (const ItemChoice& choice : {ItemChoice{ItemKind::Login, {}}, ItemChoice{ItemKind::OneTimeCode, {}},
                                     ItemChoice{ItemKind::Field, "pin"}}) {
        if (auto extracted = extract_item(plaintext, choice, now, kEntryName); !extracted) {
            require(!item_error_text(extracted.error(), choice).empty());
        }
    }
    check_uri(text, now);
    if (layout.otp_uri) check_uri(*layout.otp_uri, now);
    check_base32(text);
    return 0;
}
