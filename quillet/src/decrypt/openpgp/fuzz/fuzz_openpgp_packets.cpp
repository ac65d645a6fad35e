// Packet framing and PKESK parsing over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "internal.hpp"

// Frames packets from the raw input until it is used up or one is refused, and parses each body
// with tag 1.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    openpgp::internal::Cursor c({data, size});
    while (!c.empty()) {
        auto packet = openpgp::internal::read_packet(c, size);
        if (!packet) break;
        if (packet->tag == 1) (void)openpgp::parse_pkesk(packet->body);
    }
    return 0;
}
