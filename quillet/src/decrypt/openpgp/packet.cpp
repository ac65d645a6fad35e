// Packet framing: old and new packet formats, partial body lengths and the
// old format's indeterminate length.
#include <utility>

#include "internal.hpp"

namespace openpgp::internal {

// Takes one packet off the front of a cursor and returns its tag and body, leaving the cursor just
// behind it. A body of known length is a view of the cursor's input, so that input must outlive
// the packet. A body sent in pieces is copied into the packet's own `joined` buffer and viewed
// there, which is why a move has to carry the view along with the buffer. Truncated input gives
// Malformed, not a shortened body.
Packet::Packet(Packet&& other) noexcept : tag(other.tag) { *this = std::move(other); }

Packet& Packet::operator=(Packet&& other) noexcept {
    if (this == &other) return *this;
    tag = other.tag;
    // A body that points into `joined` must follow the moved heap block; a
    // vector move keeps that block, so the span stays valid.
    const bool points_into_joined = !other.joined.empty() && other.body.data() == other.joined.data();
    // The test above has to come first, since this move empties the source's buffer.
    joined = std::move(other.joined);
    body = points_into_joined ? std::span<const std::uint8_t>(joined) : other.body;
    other.body = {};
    return *this;
}

namespace {

// Data packets are the only ones that may be split into partial bodies.
bool partial_allowed(std::uint8_t tag) {
    switch (static_cast<Tag>(tag)) {
        case Tag::CompressedData:
        case Tag::SymmetricallyEncryptedData:
        case Tag::LiteralData:
        case Tag::Seipd:
        case Tag::AeadEncryptedData:
            return true;
        default:
            return false;
    }
}

// With `partial` set, `length` covers just the next piece, and another length follows that piece.
struct NewLength {
    std::size_t length = 0;
    bool partial = false;
};

std::optional<NewLength> read_new_length(Cursor& c) {
    auto first = c.u8();
    if (!first) return std::nullopt;
    if (*first < 192) return NewLength{*first, false};
    if (*first < 224) {
        auto second = c.u8();
        if (!second) return std::nullopt;
        // Example: octets 193 and 10 give (1 << 8) + 10 + 192 = 458.
        return NewLength{((std::size_t{*first} - 192) << 8) + *second + 192, false};
    }
    // The low five bits are a power of two: 233 & 0x1f is 9, so the piece has 512 octets.
    if (*first < 255) return NewLength{std::size_t{1} << (*first & 0x1f), true};
    auto v = c.u32();
    if (!v) return std::nullopt;
    return NewLength{*v, false};
}

}  // namespace

Result<Packet> read_packet(Cursor& c, std::size_t limit) {
    auto header = c.u8();
    if (!header) return fail(ErrorKind::Malformed, "truncated packet header");
    if ((*header & 0x80) == 0) return fail(ErrorKind::Malformed, "packet header without its high bit");
    Packet p;
    if ((*header & 0x40) == 0) {
        // Old format: the tag in bits 5-2, the length type in bits 1-0.
        p.tag = static_cast<std::uint8_t>((*header >> 2) & 0x0f);
        std::size_t length = 0;
        switch (*header & 0x03) {
            case 0: {
                auto v = c.u8();
                if (!v) return fail(ErrorKind::Malformed, "truncated packet length");
                length = *v;
                break;
            }
            case 1: {
                auto v = c.u16();
                if (!v) return fail(ErrorKind::Malformed, "truncated packet length");
                length = *v;
                break;
            }
            case 2: {
                auto v = c.u32();
                if (!v) return fail(ErrorKind::Malformed, "truncated packet length");
                length = *v;
                break;
            }
            default:
                // Indeterminate: the packet runs to the end of its container.
                length = c.remaining();
                break;
        }
        auto body = c.take(length);
        if (!body) return fail(ErrorKind::Malformed, "truncated packet body");
        p.body = *body;
        return p;
    }

    p.tag = static_cast<std::uint8_t>(*header & 0x3f);
    auto len = read_new_length(c);
    if (!len) return fail(ErrorKind::Malformed, "truncated packet length");
    if (!len->partial) {
        auto body = c.take(len->length);
        if (!body) return fail(ErrorKind::Malformed, "truncated packet body");
        p.body = *body;
        return p;
    }
    if (!partial_allowed(p.tag)) return fail(ErrorKind::Malformed, "partial body length on a non-data packet");
    for (;;) {
        auto piece = c.take(len->length);
        if (!piece) return fail(ErrorKind::Malformed, "truncated partial body");
        // Tested before the copy, so `joined` cannot outgrow `limit`. Bodies in one piece are not
        // held to it, as they are not copied.
        if (p.joined.size() + piece->size() > limit) return fail(ErrorKind::Limit, "packet body too large");
        p.joined.insert(p.joined.end(), piece->begin(), piece->end());
        // The first length that is not partial marks the last piece, which may be empty.
        if (!len->partial) break;
        len = read_new_length(c);
        if (!len) return fail(ErrorKind::Malformed, "truncated partial body length");
    }
    // Set after the last insert, because a growing vector may move its block and leave an earlier
    // view dangling.
    p.body = std::span<const std::uint8_t>(p.joined);
    return p;
}

}  // namespace openpgp::internal
