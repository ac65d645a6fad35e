// The resource-ID mask the server sent at connection set-up. Xlib keeps it
// only in its internal display structure, whose header defines macros
// (min, max, Data, ...) that must stay out of every other file.
#include "x11_resource_mask.hpp"

// Last: its macros break the standard headers.
#include <X11/Xlibint.h>

namespace quillet::x11_detail {

unsigned long resource_id_mask(_XDisplay* display) noexcept {
    return display != nullptr ? display->resource_mask : 0;
}

}  // namespace quillet::x11_detail
