// The picker window: search field, status line and the ranked list of store
// entries, and the GTK application that runs it. The window's logic lives in
// picker_model.hpp and needs no display; how it decrypts, in
// picker_decrypt.hpp.
#pragma once

#include <functional>
#include <optional>

#include "entry_fields.hpp"
#include "picker_decrypt.hpp"
#include "picker_model.hpp"
#include "picker_result.hpp"

namespace Gtk {
class Entry;
class Label;
class ListView;
class Window;
}  // namespace Gtk

namespace quillet {

// Lets a benchmark or test program reach the widgets of the picker once it
// is shown.
struct PickerProbe {
    std::function<void(Gtk::Window&, Gtk::Entry& search, Gtk::Label& status, Gtk::ListView& list)> on_shown;
};

// Runs the picker application with the given decryptors; `run_picker` uses
// the program's own. With `enter_item`, Enter and row activation deliver
// that item of the chosen entry instead of its first line.
// `context` tells what ranks first on an empty query.
[[nodiscard]] PickerRun run_picker_with(PickerDecryptors decryptors, PickerProbe probe = {},
                                        std::optional<ItemChoice> enter_item = std::nullopt,
                                        PickerContext context = {});

// Builds and runs the GTK picker application (non-unique, no process
// arguments) until its main loop ends; hands back the recorded choice and
// whether no window was left.
[[nodiscard]] PickerRun run_picker();
[[nodiscard]] PickerRun run_picker(std::optional<ItemChoice> enter_item, PickerContext context = {});

}  // namespace quillet
