// ASCII armor: `dearmor_message` over arbitrary text, and round trips of
// armor built here.
//
// The first input byte chooses what the rest is:
//   bit 0 clear: armored text as anyone could write it into an entry file;
//                whatever it decodes to is bounded, and armoring that again
//                (as gpg lays it out) gives it back;
//   bit 0 set:   the binary message, armored here as bits 1-4 say (checksum
//                or none, LF or CR LF, one of four line widths), which must
//                come back unchanged, and with its checksum spoilt must be
//                refused for it.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "openpgp.hpp"

namespace {

constexpr std::size_t max_size = 1 << 16;

[[noreturn]] void fault() {
    __builtin_trap();
}

void require(bool condition) {
    if (!condition) fault();
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string base64(std::span<const std::uint8_t> data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    if (n < 0) fault();
    out.resize(static_cast<std::size_t>(n));
    return out;
}

struct Layout {
    bool checksum = true;
    bool crlf = false;
    std::size_t width = 64;
};

std::string armor(std::span<const std::uint8_t> data, const Layout& layout, bool spoil_checksum = false) {
    const std::string eol = layout.crlf ? "\r\n" : "\n";
    const std::string body = base64(data);
    std::string out = "-----BEGIN PGP MESSAGE-----" + eol + "Comment: fuzz" + eol + eol;
    for (std::size_t at = 0; at < body.size(); at += layout.width) out += body.substr(at, layout.width) + eol;
    if (layout.checksum) {
        std::uint32_t crc = openpgp::detail::crc24(data);
        if (spoil_checksum) crc ^= 1;
        const std::uint8_t octets[3] = {static_cast<std::uint8_t>(crc >> 16),
                                        static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
        out += "=" + base64(octets) + eol;
    }
    return out + "-----END PGP MESSAGE-----" + eol;
}

void round_trip(std::span<const std::uint8_t> data, const Layout& layout) {
    const std::string text = armor(data, layout);
    require(openpgp::looks_armored(bytes_of(text)));
    auto decoded = openpgp::dearmor_message(bytes_of(text), max_size);
    if (data.empty()) {
        require(!decoded && decoded.error().kind == openpgp::ErrorKind::Malformed);
        return;
    }
    if (data.size() > max_size) {
        require(!decoded && decoded.error().kind == openpgp::ErrorKind::Limit);
        return;
    }
    require(decoded && decoded->size() == data.size() &&
            std::equal(decoded->begin(), decoded->end(), data.begin()));
    if (layout.checksum) {
        auto spoilt = openpgp::dearmor_message(bytes_of(armor(data, layout, true)), max_size);
        require(!spoilt && spoilt.error().kind == openpgp::ErrorKind::Integrity);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if ((mode & 1) == 0) {
        auto decoded = openpgp::dearmor_message(rest, max_size);
        if (!decoded) return 0;
        require(!decoded->empty() && decoded->size() <= max_size);
        // Base64 never takes fewer characters than 4 per 3 octets.
        require(rest.size() >= decoded->size() / 3 * 4);
        require(openpgp::looks_armored(rest));
        round_trip(*decoded, {});
        return 0;
    }
    static constexpr std::size_t widths[4] = {64, 76, 5, 1};
    round_trip(rest, {(mode & 2) != 0, (mode & 4) != 0, widths[(mode >> 3) & 3]});
    return 0;
}
