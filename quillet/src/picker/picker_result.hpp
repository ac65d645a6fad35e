// The picker's choice, handed from the picker window to the dispatch.
#pragma once

#include <cstdint>
#include <optional>

#include "secret_buffer.hpp"

namespace quillet {

struct PickerResult {
    enum class Kind : std::uint8_t {
        Password = 0,    // the entry's first line
        WholeEntry = 1,  // the entry's whole plaintext
    };
    Kind kind = Kind::Password;
    SecretBuffer secret;
};

// What `run_picker` hands back: the choice, if one was recorded, and whether
// the application had no window left when its main loop ended (false after
// Escape, which quits with the window still open).
struct PickerRun {
    std::optional<PickerResult> result;
    bool windows_closed = false;
};

}  // namespace quillet
