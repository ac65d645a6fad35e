// The services the real program runs the dispatch with: the backends'
// captures, the GTK picker, the clipboard tools and the error window.
#pragma once

#include <optional>

#include "dispatch.hpp"
#include "entry_fields.hpp"
#include "picker_model.hpp"
#include "selection_owner.hpp"

namespace quillet {

// With `enter_item`, the picker's Enter delivers that item of the chosen
// entry instead of its first line.
[[nodiscard]] DispatchServices real_dispatch_services();
[[nodiscard]] DispatchServices real_dispatch_services(std::optional<ItemChoice> enter_item,
                                                      PickerContext context = {});

// quillet's own selection owners: on X11 its own connection, on Wayland the
// compositor's data-control protocol (none without it).
[[nodiscard]] SelectionOwners real_selection_owners();

}  // namespace quillet
