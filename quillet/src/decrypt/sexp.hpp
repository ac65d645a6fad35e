// Canonical S-expressions, the form gpg-agent takes ciphertexts in and gives
// decrypted values back in ("(7:enc-val(3:rsa(1:a3:...)))").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillet::pass_decrypt {

// Builds one expression; nothing secret goes through it.
class SexpWriter {
public:
    SexpWriter& open() {
        out_.push_back('(');
        return *this;
    }
    SexpWriter& close() {
        out_.push_back(')');
        return *this;
    }
    SexpWriter& atom(std::span<const std::uint8_t> bytes);
    SexpWriter& atom(std::string_view text) {
        return atom({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return out_; }

private:
    std::vector<std::uint8_t> out_;
};

// The value of the agent's decryption reply "(5:value<len>:<bytes>)", which
// may end with one NUL after the closing parenthesis. A view into `reply`;
// absent for any other shape.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> parse_value_reply(std::span<const std::uint8_t> reply);

}  // namespace quillet::pass_decrypt
