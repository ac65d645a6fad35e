// The picker's status-line texts for what decryption and the items of an
// entry can fail with. The failures are the decrypt module's; how they read
// is the picker's.
#pragma once

#include <string>
#include <string_view>

#include "decrypt_error.hpp"
#include "entry_fields.hpp"

namespace quillet {

// One text per kind of decryption failure.
[[nodiscard]] std::string_view decrypt_error_text(DecryptError error) noexcept;

// Why the chosen item of an entry cannot be delivered; an autotype line's
// refusal names its word.
[[nodiscard]] std::string item_error_text(const ItemRefusal& refusal, const ItemChoice& choice);

}  // namespace quillet
