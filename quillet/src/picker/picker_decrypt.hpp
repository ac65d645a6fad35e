// How the picker decrypts a chosen entry: the decryption, with its failures
// turned into the status line's texts.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "secret_buffer.hpp"

namespace quillet {

// Decrypts one entry (its path, then the store root). The error is the
// status-line text of the failure.
using DecryptEntry = std::function<std::expected<SecretBuffer, std::string>(const std::filesystem::path&,
                                                                            const std::filesystem::path&)>;

struct PickerDecryptors {
    DecryptEntry selected;   // the first line (Enter, row activation)
    DecryptEntry plaintext;  // the whole entry (Ctrl+C; Tab and the item options, which then take one item)
};

// The decryptors of the program: `decrypt_selected` and `decrypt_plaintext`.
PickerDecryptors default_decryptors();

}  // namespace quillet
