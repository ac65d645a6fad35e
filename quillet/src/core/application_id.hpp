// The reverse-DNS identifier of quillet's GTK applications, shared by the
// picker and the error window so that one window rule matches both.
#pragma once

namespace quillet {

inline constexpr const char* application_id = "io.quillet.Picker";

}  // namespace quillet
