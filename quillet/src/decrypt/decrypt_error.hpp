// The six kinds of decryption failure. Their values are fixed: the picker
// keeps one status text per kind.
#pragma once

#include <cstdint>

namespace quillet {

enum class DecryptError : std::uint8_t {
    KeyIdsUnavailable = 0,
    CertificatesUnavailable = 1,
    AgentUnavailable = 2,
    RecipientUnavailable = 3,
    NotUnlocked = 4,
    NotAuthenticated = 5,
};

}  // namespace quillet
