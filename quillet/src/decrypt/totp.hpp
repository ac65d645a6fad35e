// One-time codes of an entry: the otpauth:// URI of its "otpauth://totp/"
// line, base32 keys, and time-based codes (RFC 6238 over the HOTP
// truncation of RFC 4226) made with OpenSSL's HMAC.
//
// Counter-based URIs (otpauth://hotp/) are refused: their counter would have
// to be written back into the entry after every code, and quillet never
// re-encrypts an entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "autotype_sequence.hpp"
#include "secret_buffer.hpp"

namespace quillet {

enum class OtpAlgorithm : std::uint8_t { Sha1, Sha256, Sha512 };

enum class OtpUriError : std::uint8_t {
    CounterBased,      // otpauth://hotp/...
    Malformed,         // not "otpauth://totp/LABEL?...", or a "%" not followed by two hex digits
    MissingSecret,     // no query, no secret parameter, or an empty one
    BadSecret,         // the secret is not base32
    UnknownAlgorithm,  // not SHA1, SHA256 or SHA512
    BadDigits,         // not 6, 7 or 8
    BadPeriod,         // not a whole number of seconds from 1 up
};

struct TotpParameters {
    SecretBuffer key;
    OtpAlgorithm algorithm = OtpAlgorithm::Sha1;
    unsigned digits = 6;
    std::uint32_t period = 30;  // seconds
    std::string label;          // percent-decoded, as services write "Issuer:account"
    std::string issuer;         // percent-decoded; empty without the parameter
};

// Whether a line of an entry is a one-time-code URI ("otpauth://", any
// type). Such a line holds a key: it is never an entry's password.
[[nodiscard]] bool is_otpauth_line(std::string_view line) noexcept;

// "otpauth://totp/LABEL?secret=BASE32&issuer=...&algorithm=...&digits=...&period=N"
// as services hand it out: the label and every parameter value are
// percent-decoded, parameter names and the algorithm are read in any case,
// the first of a repeated parameter wins, unknown parameters (image, ...)
// are ignored, and blanks (spaces, tabs) at the end of the URI do not count.
// The secret may be written in groups: blanks and "+" in it (also when
// percent-encoded) are dropped before it is read as base32. Defaults: SHA1,
// 6 digits, 30 seconds. The key is decoded straight into its SecretBuffer.
[[nodiscard]] std::expected<TotpParameters, OtpUriError> parse_otpauth_uri(std::string_view uri);

// RFC 4648 base32, letters in any case, padding optional; nothing for any
// other character, for a length no encoder makes, or for empty text.
[[nodiscard]] std::optional<SecretBuffer> decode_base32(std::string_view text);

// The RFC 4226 code of `counter`: `digits` (6 to 8) decimal digits with
// leading zeros. Nothing when the MAC could not be made.
[[nodiscard]] std::optional<SecretBuffer> hotp_code(std::span<const std::uint8_t> key, std::uint64_t counter,
                                                    OtpAlgorithm algorithm, unsigned digits);

// The RFC 6238 code (T0 = 0) of the time step that holds `now`. Nothing
// before 1970 or when the MAC could not be made.
[[nodiscard]] std::optional<SecretBuffer> totp_code(const TotpParameters& parameters,
                                                    std::chrono::sys_seconds now);

// How much of a code's time must be left for it to be typed: a code typed
// with less may expire before the form is sent.
inline constexpr std::chrono::seconds kCodeTypingMargin{5};

// The code an autotype types at `now`: the current one, or, when less than
// `margin` of its time step is left, the next step's code with the wait
// until that step starts. Nothing before 1970 or when the MAC could not be
// made.
[[nodiscard]] std::optional<TimedCode> code_for_typing(const TotpParameters& parameters,
                                                       std::chrono::system_clock::time_point now,
                                                       std::chrono::seconds margin = kCodeTypingMargin);

}  // namespace quillet
