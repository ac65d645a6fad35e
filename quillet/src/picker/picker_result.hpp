// The picker's choice, handed from the picker window to the dispatch.
#pragma once

#include <cstdint>
#include <optional>

#include "autotype_sequence.hpp"
#include "secret_buffer.hpp"

namespace quillet {

struct PickerResult {
    enum class Kind : std::uint8_t {
        // The entry's first line, or one other item the user chose (the
        // login, a field, a one-time code): each is delivered as a password
        // is.
        Password = 0,
        WholeEntry = 1,  // the entry's whole plaintext
        // `autotype` into a form; `secret` is the password (empty when the
        // entry has none), which the clipboard gets instead of a form.
        Autotype = 2,
    };
    Kind kind = Kind::Password;
    SecretBuffer secret;
    AutotypeSequence autotype;  // Autotype only
};

// What `run_picker` hands back: the choice, if one was recorded, and whether
// the application had no window left when its main loop ended (false after
// Escape, which quits with the window still open).
struct PickerRun {
    std::optional<PickerResult> result;
    bool windows_closed = false;
};

}  // namespace quillet
