/*
 * Turns an otpauth URI into parameters and the parameters into a one-time code. The parser splits
 * the URI into views, checks the optional values and decodes the base32 key last. For typing, the
 * time left in the current period decides which moment counts; that moment becomes a step number,
 * and the step number is the counter of an HMAC whose tag is cut down to decimal digits. The only
 * state kept between calls is a set of keyless HMAC contexts, copied for each code.
 */
#include "totp.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <charconv>
#include <memory>
#include <system_error>
#include <utility>

#include "c_handle.hpp"

namespace quillet {

namespace {

constexpr std::string_view uri_scheme = "otpauth://";

char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The 5-bit value of one base32 character, or -1.
int base32_value(char c) noexcept {
    const char lower = ascii_lower(c);
    if (lower >= 'a' && lower <= 'z') return lower - 'a';
    // Letters take 0 to 25 and "2" to "7" take 26 to 31, so "0", "1", "8" and "9" have no value.
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

const char* digest_name(OtpAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case OtpAlgorithm::Sha1:
            return "SHA1";
        case OtpAlgorithm::Sha256:
            return "SHA256";
        case OtpAlgorithm::Sha512:
            return "SHA512";
    }
    return "SHA1";
}

using Mac = CHandle<EVP_MAC, EVP_MAC_free>;
using MacContext = CHandle<EVP_MAC_CTX, EVP_MAC_CTX_free>;

// An HMAC context per digest with the digest set and no key, made once.
// Fetching HMAC and naming its digest each look the algorithm up in
// OpenSSL's providers; a copy of a ready context does neither. Copying
// only reads the original, so threads share these safely; a null one (no
// provider offers the algorithm) makes no code.
const EVP_MAC_CTX* hmac_without_key(OtpAlgorithm algorithm) noexcept {
    struct Prepared {
        std::array<MacContext, 3> contexts;
        Prepared() noexcept {
            const Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
            // A failed fetch leaves all three contexts null; a digest that fails further down
            // leaves only its own null.
            if (!mac) return;
            for (const OtpAlgorithm each : {OtpAlgorithm::Sha1, OtpAlgorithm::Sha256, OtpAlgorithm::Sha512}) {
                MacContext context(EVP_MAC_CTX_new(mac.get()));
                // The parameter wants a mutable char pointer, so the name is copied out of its
                // literal. The zeroed last byte keeps it terminated, which matters because a size
                // of 0 makes OpenSSL measure it with strlen.
                std::array<char, 16> digest{};
                std::string_view(digest_name(each)).copy(digest.data(), digest.size() - 1);
                const std::array<OSSL_PARAM, 2> params{
                    OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                    OSSL_PARAM_construct_end()};
                if (context && EVP_MAC_CTX_set_params(context.get(), params.data()) == 1)
                    contexts[static_cast<std::size_t>(each)] = std::move(context);
            }
        }
    };
    static const Prepared prepared;
    const auto index = static_cast<std::size_t>(algorithm);
    return index < prepared.contexts.size() ? prepared.contexts[index].get() : nullptr;
}

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

int hex_value(char c) noexcept {
    const char lower = ascii_lower(c);
    if (c >= '0' && c <= '9') return c - '0';
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

// Calls `put` with each byte of percent-encoded `text`, decoded; false when
// a "%" is not followed by two hex digits.
template <class Put>
[[nodiscard]] bool percent_decode(std::string_view text, Put put) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            put(text[i]);
            continue;
        }
        // Both digits must lie inside the text: in "%4" the test 0 + 2 < 2 fails and the text is
        // refused. For "%31" the result is 3 * 16 + 1 = 49, the character "1". Bytes before a bad
        // escape have already gone to put by then.
        const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low < 0) return false;
        put(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (!percent_decode(text, [&out](char c) { out.push_back(c); })) return std::nullopt;
    return out;
}

// The query's parameters of interest, each the first of its name, as
// written (still percent-encoded).
struct UriParameters {
    std::optional<std::string_view> secret;
    std::optional<std::string_view> algorithm;
    std::optional<std::string_view> digits;
    std::optional<std::string_view> period;
    std::optional<std::string_view> issuer;
};

UriParameters read_query(std::string_view query) {
    UriParameters found;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        // A piece without "=" is skipped, so a bare "secret" counts as missing. Only the first "="
        // splits, so later ones stay in the value.
        if (equals == std::string_view::npos) continue;
        const std::string_view name = pair.substr(0, equals);
        const std::string_view value = pair.substr(equals + 1);
        for (auto [wanted, slot] :
             {std::pair{"secret", &found.secret}, std::pair{"algorithm", &found.algorithm},
              std::pair{"digits", &found.digits}, std::pair{"period", &found.period},
              std::pair{"issuer", &found.issuer}}) {
            // The test is for presence, not content: in "secret=&secret=AB" the empty first one
            // wins and the parser reports a missing secret.
            if (equals_ignoring_case(name, wanted) && !slot->has_value()) *slot = value;
        }
    }
    return found;
}

}  // namespace

// Takes either letter case, with or without "=" at the end, whose number is not checked. Blanks
// must be gone already, since a character outside the alphabet refuses the whole text.
std::optional<SecretBuffer> decode_base32(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Lengths 1, 3 and 6 (mod 8) leave bits that no byte string encodes to.
    const std::size_t tail = text.size() % 8;
    // Three characters, for example, carry 15 bits: one byte and 7 bits over, so the third adds
    // nothing that two could not hold.
    if (text.empty() || tail == 1 || tail == 3 || tail == 6) return std::nullopt;

    SecretBuffer bytes(text.size() * 5 / 8);
    std::uint32_t bits = 0;
    unsigned held = 0;
    bool bad = false;
    for (const char c : text) {
        const int value = base32_value(c);
        if (value < 0) {
            bad = true;
            break;
        }
        // At most 7 bits are waiting when 5 more arrive, so 12 are in use and the 13-bit mask only
        // drops bits already written out.
        bits = ((bits << 5) | static_cast<std::uint32_t>(value)) & 0x1FFF;
        held += 5;
        if (held >= 8) {
            held -= 8;
            // "MY" is 12 and 24: 12 * 32 + 24 = 408, and 408 >> 2 gives the byte 102. The 2 bits
            // left at the end are ignored, so "MZ" gives 102 as well.
            bytes.push_back(static_cast<std::uint8_t>(bits >> held));
        }
    }
    // These bits are part of the key, so they are wiped before either return.
    wipe_bytes(&bits, sizeof bits);
    if (bad) return std::nullopt;
    return bytes;
}

bool is_otpauth_line(std::string_view line) noexcept {
    return line.starts_with(uri_scheme);
}

std::expected<TotpParameters, OtpUriError> parse_otpauth_uri(std::string_view uri) {
    while (!uri.empty() && is_blank(uri.back())) uri.remove_suffix(1);
    if (!uri.starts_with(uri_scheme)) return std::unexpected(OtpUriError::Malformed);
    std::string_view rest = uri.substr(uri_scheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(OtpUriError::Malformed);
    const std::string_view type = rest.substr(0, slash);
    if (equals_ignoring_case(type, "hotp")) return std::unexpected(OtpUriError::CounterBased);
    if (!equals_ignoring_case(type, "totp")) return std::unexpected(OtpUriError::Malformed);
    rest = rest.substr(slash + 1);
    // The fragment is cut before the "?" is looked for, so a "?" behind "#" starts no query.
    rest = rest.substr(0, rest.find('#'));
    const std::size_t question = rest.find('?');
    if (question == std::string_view::npos) return std::unexpected(OtpUriError::MissingSecret);

    const UriParameters found = read_query(rest.substr(question + 1));
    if (!found.secret || found.secret->empty()) return std::unexpected(OtpUriError::MissingSecret);

    // Every value counts as decoded: "SHA%31" is SHA1.
    TotpParameters parameters;
    // The label is kept whole, including a prefix such as "Issuer:"; the issuer member is filled
    // from the query alone.
    std::optional<std::string> label = percent_decoded(rest.substr(0, question));
    if (!label) return std::unexpected(OtpUriError::Malformed);
    parameters.label = std::move(*label);
    std::optional<std::string> issuer;
    std::optional<std::string> algorithm;
    std::optional<std::string> digits;
    std::optional<std::string> period;
    for (auto [value, decoded] : {std::pair{&found.issuer, &issuer}, std::pair{&found.algorithm, &algorithm},
                                  std::pair{&found.digits, &digits}, std::pair{&found.period, &period}}) {
        // An absent parameter leaves its member as TotpParameters set it. One that is present but
        // empty goes on to the checks below, where "digits=" is refused.
        if (!value->has_value()) continue;
        *decoded = percent_decoded(**value);
        if (!*decoded) return std::unexpected(OtpUriError::Malformed);
    }
    if (issuer) parameters.issuer = std::move(*issuer);
    if (algorithm) {
        if (equals_ignoring_case(*algorithm, "SHA1")) {
            parameters.algorithm = OtpAlgorithm::Sha1;
        } else if (equals_ignoring_case(*algorithm, "SHA256")) {
            parameters.algorithm = OtpAlgorithm::Sha256;
        } else if (equals_ignoring_case(*algorithm, "SHA512")) {
            parameters.algorithm = OtpAlgorithm::Sha512;
        } else {
            return std::unexpected(OtpUriError::UnknownAlgorithm);
        }
    }
    if (digits) {
        if (*digits != "6" && *digits != "7" && *digits != "8")
            return std::unexpected(OtpUriError::BadDigits);
        parameters.digits = static_cast<unsigned>(digits->front() - '0');
    }
    if (period) {
        const std::string_view text = *period;
        std::uint32_t seconds = 0;
        const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), seconds, 10);
        // from_chars accepts no sign or leading space and reports a number too large for 32 bits.
        // It stops quietly at the first other character, so the stop test is what refuses "30s".
        // Zero is refused because steps are counted by dividing by the period.
        if (text.empty() || error != std::errc{} || stop != text.data() + text.size() || seconds == 0) {
            return std::unexpected(OtpUriError::BadPeriod);
        }
        parameters.period = seconds;
    }
    // Decoded last, so that a refusal above never leaves a key behind. The
    // base32 text is itself the key, so it is gathered in a SecretBuffer.
    SecretBuffer base32(found.secret->size());
    const bool decoded = percent_decode(*found.secret, [&base32](char c) {
        // "+" stands for a space in form-encoded queries, so it is dropped like one. The test sees
        // decoded characters, so "%20" goes too.
        if (!is_blank(c) && c != '+') base32.push_back(static_cast<std::uint8_t>(c));
    });
    if (!decoded) return std::unexpected(OtpUriError::Malformed);
    // A secret of blanks alone, such as "%20", passes the earlier test and is caught here.
    if (base32.empty()) return std::unexpected(OtpUriError::MissingSecret);
    std::optional<SecretBuffer> key = decode_base32(base32.view());
    if (!key) return std::unexpected(OtpUriError::BadSecret);
    parameters.key = std::move(*key);
    return parameters;
}

// Computes the HOTP value of a counter: an HMAC over its eight bytes, cut to 31 bits and reduced
// to the wanted digits. The limit of 8 digits also keeps the modulus within 32 bits.
std::optional<SecretBuffer> hotp_code(std::span<const std::uint8_t> key, std::uint64_t counter,
                                      OtpAlgorithm algorithm, unsigned digits) {
    if (key.empty() || digits < 6 || digits > 8) return std::nullopt;
    const EVP_MAC_CTX* prepared = hmac_without_key(algorithm);
    if (prepared == nullptr) return std::nullopt;
    // The key goes into this copy, so the shared context stays keyless; the handle frees the copy
    // on return.
    const MacContext context(EVP_MAC_CTX_dup(prepared));
    if (!context) return std::nullopt;

    std::array<std::uint8_t, 8> message{};
    for (std::size_t i = 0; i < message.size(); ++i) {
        // Most significant byte first, as HOTP requires: counter 1 becomes seven zero bytes and
        // then a 1.
        message[message.size() - 1 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> tag{};
    std::size_t tag_size = 0;
    // The null parameters keep the digest already set. At least 20 tag bytes are needed because
    // the offset below can be 15, which reads up to index 18.
    const bool made = EVP_MAC_init(context.get(), key.data(), key.size(), nullptr) == 1 &&
                      EVP_MAC_update(context.get(), message.data(), message.size()) == 1 &&
                      EVP_MAC_final(context.get(), tag.data(), &tag_size, tag.size()) == 1 && tag_size >= 20;
    wipe_bytes(message.data(), message.size());
    if (!made) {
        wipe_bytes(tag.data(), tag.size());
        return std::nullopt;
    }

    // Dynamic truncation: 31 bits from the offset named by the last nibble.
    const std::size_t offset = tag[tag_size - 1] & 0x0F;
    // The mask clears the top bit: bytes 0x81, 0, 0, 5 give 0x01000005 = 16777221, and six digits
    // of that are 777221.
    std::uint32_t value = (static_cast<std::uint32_t>(tag[offset] & 0x7F) << 24) |
                          (static_cast<std::uint32_t>(tag[offset + 1]) << 16) |
                          (static_cast<std::uint32_t>(tag[offset + 2]) << 8) |
                          static_cast<std::uint32_t>(tag[offset + 3]);
    wipe_bytes(tag.data(), tag.size());
    std::uint32_t modulus = 1;
    for (unsigned i = 0; i < digits; ++i) modulus *= 10;
    value %= modulus;

    SecretBuffer code(digits);
    code.resize(digits);
    // Filling from the last digit backwards keeps leading zeros: 4096 becomes "004096" with six
    // digits.
    for (unsigned i = digits; i > 0; --i) {
        code.data()[i - 1] = static_cast<std::uint8_t>('0' + value % 10);
        value /= 10;
    }
    wipe_bytes(&value, sizeof value);
    return code;
}

std::optional<SecretBuffer> totp_code(const TotpParameters& parameters, std::chrono::sys_seconds now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A negative time would turn into a huge step in the unsigned cast.
    if (seconds < 0 || parameters.period == 0) return std::nullopt;
    // With a period of 30, second 59 is in step 1 and second 60 starts step 2.
    const std::uint64_t step = static_cast<std::uint64_t>(seconds) / parameters.period;
    return hotp_code(parameters.key.bytes(), step, parameters.algorithm, parameters.digits);
}

// Gives the current code, or the next one when less than the margin is left. It does not sleep:
// the caller has to let the returned wait pass before using the code.
std::optional<TimedCode> code_for_typing(const TotpParameters& parameters, std::chrono::system_clock::time_point now,
                                         std::chrono::seconds margin) {
    using std::chrono::milliseconds;
    if (now.time_since_epoch().count() < 0 || parameters.period == 0) return std::nullopt;
    const milliseconds since_epoch = std::chrono::duration_cast<milliseconds>(now.time_since_epoch());
    const milliseconds period = std::chrono::seconds(parameters.period);
    // Between 1 ms and a full period, which is what an exact boundary gives. At 59.2 s with a
    // period of 30, 59200 % 30000 = 29200 leaves 800 ms.
    const milliseconds left = period - since_epoch % period;
    TimedCode timed;
    std::chrono::sys_seconds at = std::chrono::floor<std::chrono::seconds>(now);
    // Exactly the margin left still gives the current code. A margin longer than the period moves
    // on by one step only.
    if (left < margin) {
        // The next step starts on a whole second.
        timed.wait = left;
        // The sum is a multiple of the period, so the cast loses nothing: 59200 + 800 ms is second
        // 60, the start of step 2.
        at = std::chrono::sys_seconds(std::chrono::duration_cast<std::chrono::seconds>(since_epoch + left));
    }
    std::optional<SecretBuffer> code = totp_code(parameters, at);
    if (!code) return std::nullopt;
    timed.code = std::move(*code);
    return timed;
}

}  // namespace quillet
