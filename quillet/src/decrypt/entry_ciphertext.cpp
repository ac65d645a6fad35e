/*
 * Loads an entry file and returns its message in binary form, decoding armor when the bytes look
 * armored.
 */
#include "entry_ciphertext.hpp"

#include "decrypt_limits.hpp"
#include "openpgp.hpp"
#include "read_bounded.hpp"

namespace quillet::pass_decrypt {

std::optional<std::vector<std::uint8_t>> read_entry_ciphertext(const std::filesystem::path& entry) {
    auto bytes = read_bounded(entry, armored_entry_limit);
    if (!bytes) return std::nullopt;
    if (!openpgp::looks_armored(*bytes)) {
        // The read allowed the larger armored bound, so a 1.5 MiB binary file gets this far.
        if (bytes->size() > entry_limit) return std::nullopt;
        return bytes;
    }
    auto message = openpgp::dearmor_message(*bytes, entry_limit);
    if (!message || message->empty()) return std::nullopt;
    return std::move(*message);
}

}  // namespace quillet::pass_decrypt
