// The picker's decryptors: the pass_decrypt module, with each failure kind
// turned into its status-line text.
#include "picker_decrypt.hpp"

#include "pass_decrypt.hpp"
#include "status_texts.hpp"

namespace quillet {

namespace {

using Decrypt = std::expected<SecretBuffer, DecryptError> (*)(const std::filesystem::path&,
                                                              const std::filesystem::path&);

DecryptEntry with_status_text(Decrypt decrypt) {
    return [decrypt](const std::filesystem::path& entry,
                     const std::filesystem::path& root) -> std::expected<SecretBuffer, std::string> {
        std::expected<SecretBuffer, DecryptError> secret = decrypt(entry, root);
        if (!secret) return std::unexpected(std::string(decrypt_error_text(secret.error())));
        return std::move(*secret);
    };
}

}  // namespace

PickerDecryptors default_decryptors() {
    return {with_status_text(decrypt_selected), with_status_text(decrypt_plaintext)};
}

}  // namespace quillet
