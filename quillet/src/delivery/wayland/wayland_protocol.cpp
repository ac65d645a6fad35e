// The two interfaces of the virtual keyboard protocol, described by hand as
// libwayland's generated tables would describe them.
#include "wayland_protocol.hpp"

namespace quillet {

namespace wire {

namespace {
// Requests without object arguments still get a types table, as libwayland's
// own descriptions do; every entry is null.
const wl_interface* kNoTypes[4] = {nullptr, nullptr, nullptr, nullptr};
}  // namespace

const wl_interface* CREATE_TYPES[2] = {&wl_seat_interface, &VK_INTERFACE};

const wl_message CREATE = {"create_virtual_keyboard", "on", CREATE_TYPES};

const wl_interface MANAGER = {"zwp_virtual_keyboard_manager_v1", 1, 1, &CREATE, 0, nullptr};

const wl_message KEYBOARD[4] = {
    {"keymap", "uhu", kNoTypes},
    {"key", "uuu", kNoTypes},
    {"modifiers", "uuuu", kNoTypes},
    {"destroy", "", kNoTypes},
};

const wl_interface VK_INTERFACE = {"zwp_virtual_keyboard_v1", 1, 4, KEYBOARD, 0, nullptr};

}  // namespace wire

}  // namespace quillet
