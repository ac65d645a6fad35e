// The error window: a small modal dialog that outlives the picker, shown
// after every refusal and every delivery that did not verifiably arrive.
#pragma once

#include <string_view>

namespace quillet {

// The reverse-DNS identifier shared by the picker and the error window.
inline constexpr const char* kApplicationId = "io.quillet.Picker";

// Shows `message` in a modal dialog titled "quillet"; returns when the user
// has closed it.
void show_error_window(std::string_view message);

// Writes "quillet: " + message + "\n" to standard error, then shows it with
// `show_error_window`.
void report_message(std::string_view message);

// Reports U (unverified) or N (not delivered) through `report_message`.
void show_delivery_failure(bool unverified);

}  // namespace quillet
