// The interfaces of the virtual keyboard and data-control protocols,
// described by hand as libwayland's generated tables would describe them.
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

namespace {

// ext_data_control: manager, device, source, offer.
extern const wl_interface EXT_MANAGER;
extern const wl_interface EXT_DEVICE;
extern const wl_interface EXT_SOURCE;
extern const wl_interface EXT_OFFER;

const wl_interface* EXT_SOURCE_TYPES[1] = {&EXT_SOURCE};
const wl_interface* EXT_OFFER_TYPES[1] = {&EXT_OFFER};
const wl_interface* EXT_GET_DEVICE_TYPES[2] = {&EXT_DEVICE, &wl_seat_interface};

const wl_message EXT_MANAGER_REQUESTS[3] = {
    {"create_data_source", "n", EXT_SOURCE_TYPES},
    {"get_data_device", "no", EXT_GET_DEVICE_TYPES},
    {"destroy", "", kNoTypes},
};
const wl_message EXT_DEVICE_REQUESTS[3] = {
    {"set_selection", "?o", EXT_SOURCE_TYPES},
    {"destroy", "", kNoTypes},
    {"set_primary_selection", "?o", EXT_SOURCE_TYPES},
};
const wl_message EXT_DEVICE_EVENTS[4] = {
    {"data_offer", "n", EXT_OFFER_TYPES},
    {"selection", "?o", EXT_OFFER_TYPES},
    {"finished", "", kNoTypes},
    {"primary_selection", "?o", EXT_OFFER_TYPES},
};
const wl_message EXT_SOURCE_REQUESTS[2] = {
    {"offer", "s", kNoTypes},
    {"destroy", "", kNoTypes},
};
const wl_message EXT_SOURCE_EVENTS[2] = {
    {"send", "sh", kNoTypes},
    {"cancelled", "", kNoTypes},
};
const wl_message EXT_OFFER_REQUESTS[2] = {
    {"receive", "sh", kNoTypes},
    {"destroy", "", kNoTypes},
};
const wl_message EXT_OFFER_EVENTS[1] = {
    {"offer", "s", kNoTypes},
};

const wl_interface EXT_MANAGER = {"ext_data_control_manager_v1", 1, 3, EXT_MANAGER_REQUESTS, 0, nullptr};
const wl_interface EXT_DEVICE = {"ext_data_control_device_v1", 1, 3, EXT_DEVICE_REQUESTS, 4, EXT_DEVICE_EVENTS};
const wl_interface EXT_SOURCE = {"ext_data_control_source_v1", 1, 2, EXT_SOURCE_REQUESTS, 2, EXT_SOURCE_EVENTS};
const wl_interface EXT_OFFER = {"ext_data_control_offer_v1", 1, 2, EXT_OFFER_REQUESTS, 1, EXT_OFFER_EVENTS};

// zwlr_data_control: manager, device, source, offer.
extern const wl_interface WLR_MANAGER;
extern const wl_interface WLR_DEVICE;
extern const wl_interface WLR_SOURCE;
extern const wl_interface WLR_OFFER;

const wl_interface* WLR_SOURCE_TYPES[1] = {&WLR_SOURCE};
const wl_interface* WLR_OFFER_TYPES[1] = {&WLR_OFFER};
const wl_interface* WLR_GET_DEVICE_TYPES[2] = {&WLR_DEVICE, &wl_seat_interface};

const wl_message WLR_MANAGER_REQUESTS[3] = {
    {"create_data_source", "n", WLR_SOURCE_TYPES},
    {"get_data_device", "no", WLR_GET_DEVICE_TYPES},
    {"destroy", "", kNoTypes},
};
const wl_message WLR_DEVICE_REQUESTS[3] = {
    {"set_selection", "?o", WLR_SOURCE_TYPES},
    {"destroy", "", kNoTypes},
    {"set_primary_selection", "2?o", WLR_SOURCE_TYPES},
};
const wl_message WLR_DEVICE_EVENTS[4] = {
    {"data_offer", "n", WLR_OFFER_TYPES},
    {"selection", "?o", WLR_OFFER_TYPES},
    {"finished", "", kNoTypes},
    {"primary_selection", "2?o", WLR_OFFER_TYPES},
};
const wl_message WLR_SOURCE_REQUESTS[2] = {
    {"offer", "s", kNoTypes},
    {"destroy", "", kNoTypes},
};
const wl_message WLR_SOURCE_EVENTS[2] = {
    {"send", "sh", kNoTypes},
    {"cancelled", "", kNoTypes},
};
const wl_message WLR_OFFER_REQUESTS[2] = {
    {"receive", "sh", kNoTypes},
    {"destroy", "", kNoTypes},
};
const wl_message WLR_OFFER_EVENTS[1] = {
    {"offer", "s", kNoTypes},
};

const wl_interface WLR_MANAGER = {"zwlr_data_control_manager_v1", 2, 3, WLR_MANAGER_REQUESTS, 0, nullptr};
const wl_interface WLR_DEVICE = {"zwlr_data_control_device_v1", 2, 3, WLR_DEVICE_REQUESTS, 4, WLR_DEVICE_EVENTS};
const wl_interface WLR_SOURCE = {"zwlr_data_control_source_v1", 2, 2, WLR_SOURCE_REQUESTS, 2, WLR_SOURCE_EVENTS};
const wl_interface WLR_OFFER = {"zwlr_data_control_offer_v1", 2, 2, WLR_OFFER_REQUESTS, 1, WLR_OFFER_EVENTS};

}  // namespace

const DataControl EXT_DATA_CONTROL = {&EXT_MANAGER, &EXT_DEVICE, &EXT_SOURCE, &EXT_OFFER};
const DataControl WLR_DATA_CONTROL = {&WLR_MANAGER, &WLR_DEVICE, &WLR_SOURCE, &WLR_OFFER};

}  // namespace wire

}  // namespace quillet
