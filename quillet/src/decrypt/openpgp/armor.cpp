// ASCII armor: the text form of an OpenPGP message that `gpg --armor` (and
// pass, with "armor" in gpg.conf) writes.
#include <string>
#include <string_view>

#include "internal.hpp"

namespace openpgp {

namespace {

using internal::fail;

constexpr std::string_view header_line = "-----BEGIN PGP MESSAGE-----";
constexpr std::string_view tail_line = "-----END PGP MESSAGE-----";

bool is_white_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The 6-bit value of a base64 character, or -1.
int base64_value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The text's lines, split at LF, each without the white space at its ends
// (so a CR before the LF goes too).
class Lines {
public:
    explicit Lines(std::string_view text) : rest_(text) {}

    std::optional<std::string_view> next() {
        if (done_) return std::nullopt;
        const std::size_t end = rest_.find('\n');
        std::string_view line = rest_.substr(0, end);
        if (end == std::string_view::npos) {
            done_ = true;
        } else {
            rest_.remove_prefix(end + 1);
        }
        while (!line.empty() && is_white_space(line.front())) line.remove_prefix(1);
        while (!line.empty() && is_white_space(line.back())) line.remove_suffix(1);
        return line;
    }

private:
    std::string_view rest_;
    bool done_ = false;
};

// A line of "=" alone (one or two) is the end of the body's padding wrapped
// onto a line of its own, not a checksum.
bool is_padding_line(std::string_view line) noexcept {
    return !line.empty() && line.size() <= 2 && line.find_first_not_of('=') == std::string_view::npos;
}

// Strict base64 of RFC 4648 section 4: whole quanta, "=" only as the last
// one or two characters, and the unused bits of the last quantum zero.
Result<Bytes> decode_base64(std::string_view text, std::size_t max_size) {
    if (text.empty() || text.size() % 4 != 0)
        return fail(ErrorKind::Malformed, "armor body is not whole base64");
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    if (text.find('=') < text.size() - padding) return fail(ErrorKind::Malformed, "armor body is not base64");
    const std::size_t size = text.size() / 4 * 3 - padding;
    if (size > max_size) return fail(ErrorKind::Limit, "armored message too large");

    Bytes out;
    out.reserve(size);
    std::uint32_t bits = 0;
    unsigned held = 0;
    for (const char c : text.substr(0, text.size() - padding)) {
        const int value = base64_value(c);
        if (value < 0) return fail(ErrorKind::Malformed, "armor body is not base64");
        bits = ((bits << 6) | static_cast<std::uint32_t>(value)) & 0xFFFFFF;
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> held));
        }
    }
    if ((bits & ((1u << held) - 1)) != 0)
        return fail(ErrorKind::Malformed, "armor body is not canonical base64");
    return out;
}

}  // namespace

namespace detail {

std::uint32_t crc24(std::span<const std::uint8_t> data) noexcept {
    std::uint32_t crc = 0xB704CE;
    for (const std::uint8_t octet : data) {
        crc ^= static_cast<std::uint32_t>(octet) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            if ((crc & 0x1000000) != 0) crc ^= 0x1864CFB;
        }
    }
    return crc & 0xFFFFFF;
}

}  // namespace detail

bool looks_armored(std::span<const std::uint8_t> data) noexcept {
    return !data.empty() && (data[0] & 0x80) == 0;
}

Result<Bytes> dearmor_message(std::span<const std::uint8_t> text, std::size_t max_size) {
    Lines lines({reinterpret_cast<const char*>(text.data()), text.size()});

    std::optional<std::string_view> line = lines.next();
    while (line && line->empty()) line = lines.next();
    if (!line || *line != header_line) return fail(ErrorKind::Malformed, "no armor header line");

    // Armor headers up to the blank line; their content is not used.
    for (;;) {
        line = lines.next();
        if (!line) return fail(ErrorKind::Malformed, "armor ends in its headers");
        if (line->empty()) break;
        const std::size_t colon = line->find(':');
        if (colon == 0 || colon == std::string_view::npos)
            return fail(ErrorKind::Malformed, "bad armor header");
    }

    std::string body;
    std::optional<std::string_view> checksum;
    for (;;) {
        line = lines.next();
        if (!line) return fail(ErrorKind::Malformed, "no armor tail line");
        if (*line == tail_line) break;
        if (checksum) return fail(ErrorKind::Malformed, "text after the armor checksum");
        if (line->starts_with('=') && !is_padding_line(*line)) {
            checksum = *line;
            continue;
        }
        for (const char c : *line) {
            if (is_white_space(c)) continue;
            if (base64_value(c) < 0 && c != '=')
                return fail(ErrorKind::Malformed, "armor body is not base64");
            body.push_back(c);
        }
        // A body past the bound is refused as soon as it is, not after the
        // rest of it has been gathered.
        if (body.size() / 4 * 3 > max_size + 3) return fail(ErrorKind::Limit, "armored message too large");
    }
    for (line = lines.next(); line; line = lines.next()) {
        if (!line->empty()) return fail(ErrorKind::Malformed, "text after the armor tail line");
    }

    auto message = decode_base64(body, max_size);
    if (!message) return message;
    if (checksum) {
        auto stored = decode_base64(checksum->substr(1), 3);
        if (!stored || stored->size() != 3 || checksum->size() != 5)
            return fail(ErrorKind::Malformed, "bad armor checksum line");
        const std::uint32_t expected = (std::uint32_t{(*stored)[0]} << 16) |
                                       (std::uint32_t{(*stored)[1]} << 8) | std::uint32_t{(*stored)[2]};
        if (detail::crc24(*message) != expected) return fail(ErrorKind::Integrity, "armor checksum mismatch");
    }
    return message;
}

}  // namespace openpgp
