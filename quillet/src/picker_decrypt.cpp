// The picker's decryptors. Decryption is wired in here when the
// pass_decrypt module lands; until then every choice fails visibly.
#include "picker_window.hpp"

namespace quillet {

PickerDecryptors default_decryptors() {
    auto unavailable = [](const std::filesystem::path&, const std::filesystem::path&)
        -> std::expected<SecretBuffer, std::string> {
        return std::unexpected(std::string("Agent unavailable; select to retry or Esc to exit"));
    };
    return {unavailable, unavailable};
}

}  // namespace quillet
