// Keygrips from the public parameters of a certificate's key packets, which
// come from gpg's export. The first byte picks the form:
//   0: the rest is an RSA modulus;
//   1: the next byte is the OID length, then the OID, then the point;
//   2: the next byte picks one of the supported curves' OIDs, the rest is
//      the point.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keygrip.hpp"

namespace {

[[noreturn]] void fault() {
    __builtin_trap();
}

using Bytes = std::vector<std::uint8_t>;

struct KnownCurve {
    Bytes oid;
    bool compact;  // 40||X points
};

const std::array<KnownCurve, 8> known = {{
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, false},
    {{0x2B, 0x81, 0x04, 0x00, 0x22}, false},
    {{0x2B, 0x81, 0x04, 0x00, 0x23}, false},
    {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, false},
    {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, false},
    {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, false},
    {{0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01}, true},
    {{0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01}, true},
}};

void check_hex(const quillet::pass_decrypt::Keygrip& grip) {
    const std::string hex = quillet::pass_decrypt::keygrip_hex(grip);
    if (hex.size() != 40 || hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) fault();
}

void check_ecc(std::span<const std::uint8_t> oid, std::span<const std::uint8_t> point) {
    const auto grip = quillet::pass_decrypt::ecc_keygrip(oid, point);
    const KnownCurve* curve = nullptr;
    for (const auto& k : known)
        if (std::equal(k.oid.begin(), k.oid.end(), oid.begin(), oid.end())) curve = &k;
    bool want = curve != nullptr && !point.empty();
    if (want && curve->compact) want = point.size() == 33 && point[0] == 0x40;
    if (grip.has_value() != want) fault();
    if (grip) check_hex(*grip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            const auto grip = quillet::pass_decrypt::rsa_keygrip(rest);
            const bool nonzero = std::any_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; });
            if (grip.has_value() != nonzero) fault();
            if (!grip) break;
            check_hex(*grip);
            // Leading zero bytes are not part of the integer.
            Bytes padded{0, 0};
            padded.insert(padded.end(), rest.begin(), rest.end());
            if (quillet::pass_decrypt::rsa_keygrip(padded) != grip) fault();
            break;
        }
        case 1: {
            if (rest.empty()) break;
            const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
            check_ecc(rest.subspan(1, n), rest.subspan(1 + n));
            break;
        }
        default: {
            if (rest.empty()) break;
            check_ecc(known[rest[0] % known.size()].oid, rest.subspan(1));
            break;
        }
    }
    return 0;
}
