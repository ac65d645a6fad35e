/*
 * Turns the failure codes of decryption and of an entry's items into the one-line texts that the
 * status line shows. Both public functions are stateless switches. The item texts borrow the
 * decryption text for NotAuthenticated, both for an unusable password and for a code that no case
 * covers. Words quoted from an autotype line are shortened and made showable on the way.
 */
#include "status_texts.hpp"

#include "utf8.hpp"

namespace quillet {

std::string_view decrypt_error_text(DecryptError error) noexcept {
    // There is no default case, so a compiler that checks switches over enums can point at an
    // enumerator without a text. The views refer to string literals and stay valid for the whole
    // run.
    switch (error) {
        case DecryptError::KeyIdsUnavailable:
            return "Password-store key IDs unavailable; select to retry or Esc to exit";
        case DecryptError::CertificatesUnavailable:
            return "Public certificates unavailable; select to retry or Esc to exit";
        case DecryptError::AgentUnavailable:
            return "Agent unavailable; select to retry or Esc to exit";
        case DecryptError::RecipientUnavailable:
            return "Recipient unavailable; select to retry or Esc to exit";
        case DecryptError::NotUnlocked:
            return "Entry could not be unlocked; select to retry or Esc to exit";
        case DecryptError::NotAuthenticated:
            return "Entry could not be authenticated; select to retry or Esc to exit";
    }
    // Reached only by a value that matches no case above; the caller then gets an empty text.
    return {};
}

namespace {

// An autotype line's word as the status line shows it: a long one cut (it
// is a value's text, and a line that is no autotype line could hold
// anything).
std::string shown_word(std::string_view word) {
    // Counted in bytes: a word of 32 is shown whole, one of 33 loses its last byte and gains the
    // ellipsis. The cut may fall inside a multi-byte character, so it has to come before
    // shown_utf8; the other way round it could leave a broken sequence in the finished text.
    constexpr std::size_t longest = 32;
    std::string shown = shown_utf8(word.substr(0, longest));
    if (word.size() > longest) shown += "\u2026";
    return shown;
}

}  // namespace

// Reads refusal.word only for the two autotype errors that quote it, and choice.key only for
// NoField.
std::string item_error_text(const ItemRefusal& refusal, const ItemChoice& choice) {
    switch (refusal.error) {
        case ItemError::AutotypeNoValue:
            return "Autotype line names \"" + shown_word(refusal.word) +
                   "\", which this entry has no value for; choose another or Esc";
        case ItemError::AutotypeUnknownWord:
            return "Autotype line has \"" + shown_word(refusal.word) +
                   "\", which is no key or pause; choose another or Esc";
        case ItemError::AutotypeEmptyLine: return "Autotype line is empty; choose another or Esc";
        // On screen an unusable password reads exactly like a failed authentication.
        case ItemError::PasswordUnusable: return std::string(decrypt_error_text(DecryptError::NotAuthenticated));
        case ItemError::NoLogin: return "Entry has no login, username, user or email field; choose another or Esc";
        case ItemError::NoOneTimeCode: return "Entry has no otpauth:// line; choose another or Esc";
        case ItemError::NoField: return "Entry has no field \"" + choice.key + "\"; choose another or Esc";
        case ItemError::EmptyValue: return "The chosen item is empty; choose another or Esc";
        case ItemError::CounterBasedCode:
            return "HOTP codes are refused: quillet never writes the counter back into the entry";
        case ItemError::MalformedCodeUri: return "One-time code line is not an otpauth://totp/ URI; choose another or Esc";
        case ItemError::MissingCodeSecret: return "One-time code URI has no secret; choose another or Esc";
        case ItemError::BadCodeSecret: return "One-time code secret is not base32; choose another or Esc";
        case ItemError::UnknownCodeAlgorithm:
            return "One-time code algorithm is not SHA1, SHA256 or SHA512; choose another or Esc";
        case ItemError::BadCodeDigits: return "One-time code digits must be 6, 7 or 8; choose another or Esc";
        case ItemError::BadCodePeriod: return "One-time code period is not a number of seconds; choose another or Esc";
        case ItemError::CodeUnavailable: return "One-time code could not be computed; select to retry or Esc";
    }
    return std::string(decrypt_error_text(DecryptError::NotAuthenticated));
}

}  // namespace quillet
