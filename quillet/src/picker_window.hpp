// The picker window and the GTK application around it.
#pragma once

#include "picker_result.hpp"

namespace quillet {

// Builds and runs the GTK picker application (non-unique, no process
// arguments) until its main loop ends; hands back the recorded choice and
// whether no window was left.
PickerRun run_picker();

}  // namespace quillet
