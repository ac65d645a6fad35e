// libFuzzer target for the text this module takes from outside: gpg-agent's
// decryption replies (canonical S-expressions), `.gpg-id` contents and
// gpgconf's answer. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "decrypt_limits.hpp"
#include "key_ids.hpp"
#include "sexp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            if (auto value = quillet::pass_decrypt::parse_value_reply(input)) {
                // The value must lie inside the reply.
                if (value->data() < input.data() ||
                    value->data() + value->size() > input.data() + input.size())
                    __builtin_trap();
            }
            break;
        case 1:
            if (auto ids = quillet::pass_decrypt::parse_gpg_id(input)) {
                if (ids->empty() || ids->size() > quillet::key_ids_max) __builtin_trap();
                for (const auto& id : *ids)
                    if (id.empty() || id.find('#') != std::string::npos) __builtin_trap();
            }
            break;
        default:
            (void)quillet::pass_decrypt::trim_utf8(
                std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
            break;
    }
    return 0;
}
