/*
 * Writes and reads the length-prefixed atoms of canonical S-expressions. The writer appends to one
 * growing buffer; the reader moves a single position through the reply, gives up at the first
 * mismatch and returns a view, so the reply's bytes must outlive the result.
 */
#include "sexp.hpp"

#include <string>

namespace quillet::pass_decrypt {

SexpWriter& SexpWriter::atom(std::span<const std::uint8_t> bytes) {
    const std::string length = std::to_string(bytes.size());
    out_.insert(out_.end(), length.begin(), length.end());
    out_.push_back(':');
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
}

namespace {

// Reads "<decimal>:<bytes>" at `at`; canonical lengths have no leading zero.
std::optional<std::span<const std::uint8_t>> read_atom(std::span<const std::uint8_t> in, std::size_t& at) {
    std::size_t length = 0;
    std::size_t digits = 0;
    while (at < in.size() && in[at] >= '0' && in[at] <= '9') {
        // A leading zero passes only as the whole length: "0:" is an empty atom, "05:" is refused.
        if (digits == 0 && in[at] == '0' && at + 1 < in.size() && in[at + 1] != ':') return std::nullopt;
        // Nine digits keep the length below 1000000000, which fits even a 32-bit size_t.
        if (++digits > 9) return std::nullopt;
        length = length * 10 + static_cast<std::size_t>(in[at] - '0');
        ++at;
    }
    if (digits == 0 || at >= in.size() || in[at] != ':') return std::nullopt;
    ++at;
    // Compared by subtraction, because at + length could wrap around.
    if (in.size() - at < length) return std::nullopt;
    auto atom = in.subspan(at, length);
    at += length;
    return atom;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> parse_value_reply(std::span<const std::uint8_t> reply) {
    if (!reply.empty() && reply.back() == 0) reply = reply.first(reply.size() - 1);
    std::size_t at = 0;
    if (at >= reply.size() || reply[at++] != '(') return std::nullopt;
    auto name = read_atom(reply, at);
    static constexpr std::string_view value_name = "value";
    if (!name || std::string_view(reinterpret_cast<const char*>(name->data()), name->size()) != value_name)
        return std::nullopt;
    auto value = read_atom(reply, at);
    if (!value || at >= reply.size() || reply[at++] != ')' || at != reply.size()) return std::nullopt;
    return value;
}

}  // namespace quillet::pass_decrypt
