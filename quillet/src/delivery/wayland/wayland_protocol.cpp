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

// One entry per argument of `CREATE`, in signature order: the "o" is an existing seat, the "n"
// gives the interface of the keyboard object being created. `VK_INTERFACE` is defined further
// down, but only its address is taken here and the header already declares it.
const wl_interface* CREATE_TYPES[2] = {&wl_seat_interface, &VK_INTERFACE};

const wl_message CREATE = {"create_virtual_keyboard", "on", CREATE_TYPES};

const wl_interface MANAGER = {"zwp_virtual_keyboard_manager_v1", 1, 1, &CREATE, 0, nullptr};

// A request's index is its opcode, so this order must match the `kKeyboard...` constants:
// `kKeyboardModifiers` is 2 and names the third row. "uuuu" uses all four entries of `kNoTypes`; a
// longer signature would need a longer table.
const wl_message KEYBOARD[4] = {
    {"keymap", "uhu", kNoTypes},
    {"key", "uuu", kNoTypes},
    {"modifiers", "uuuu", kNoTypes},
    {"destroy", "", kNoTypes},
};

// The 4 must equal the length of `KEYBOARD`, since libwayland has no other way to know where the
// array ends.
const wl_interface VK_INTERFACE = {"zwp_virtual_keyboard_v1", 1, 4, KEYBOARD, 0, nullptr};

namespace {

// The two spellings of data-control differ only in their names, their
// version and the version that brought the primary selection.
struct ExtNames {
    static constexpr const char* manager = "ext_data_control_manager_v1";
    static constexpr const char* device = "ext_data_control_device_v1";
    static constexpr const char* source = "ext_data_control_source_v1";
    static constexpr const char* offer = "ext_data_control_offer_v1";
    static constexpr int version = 1;
    static constexpr const char* primary = "?o";
};
struct WlrNames {
    static constexpr const char* manager = "zwlr_data_control_manager_v1";
    static constexpr const char* device = "zwlr_data_control_device_v1";
    static constexpr const char* source = "zwlr_data_control_source_v1";
    static constexpr const char* offer = "zwlr_data_control_offer_v1";
    static constexpr int version = 2;
    // The leading 2 marks the message as existing since version 2; without a number, as in "?o"
    // above, it counts from version 1. The "?" lets the object be null.
    static constexpr const char* primary = "2?o";
};

// manager: create_data_source, get_data_device, destroy; device:
// set_selection, destroy, set_primary_selection / data_offer, selection,
// finished, primary_selection; source: offer, destroy / send, cancelled;
// offer: receive, destroy / offer.
template <class Names>
struct ControlTables {
    // The tables point at each other (a manager request names the device, whose events name the
    // offer), so all are declared here before any is defined.
    static const wl_interface manager;
    static const wl_interface device;
    static const wl_interface source;
    static const wl_interface offer;
    // Not const, because `wl_message` takes its types as a pointer to non-const pointers.
    static const wl_interface* source_types[1];
    static const wl_interface* offer_types[1];
    static const wl_interface* get_device_types[2];
    static const wl_message manager_requests[3];
    static const wl_message device_requests[3];
    static const wl_message device_events[4];
    static const wl_message source_requests[2];
    static const wl_message source_events[2];
    static const wl_message offer_requests[2];
    static const wl_message offer_events[1];
};

template <class N>
const wl_interface* ControlTables<N>::source_types[1] = {&ControlTables<N>::source};
template <class N>
const wl_interface* ControlTables<N>::offer_types[1] = {&ControlTables<N>::offer};
template <class N>
const wl_interface* ControlTables<N>::get_device_types[2] = {&ControlTables<N>::device, &wl_seat_interface};

template <class N>
const wl_message ControlTables<N>::manager_requests[3] = {
    {"create_data_source", "n", source_types},
    {"get_data_device", "no", get_device_types},
    {"destroy", "", kNoTypes},
};
// Both selection requests take a source as their only argument, so they share `source_types` with
// the manager's "n". Row order gives the opcodes 0, 1 and 2 of the `kControl...` constants.
template <class N>
const wl_message ControlTables<N>::device_requests[3] = {
    {"set_selection", "?o", source_types},
    {"destroy", "", kNoTypes},
    {"set_primary_selection", N::primary, source_types},
};
// Events are dispatched by index, so a listener's function pointers must follow this same order.
// For "data_offer" the server creates the object, and `offer_types` tells libwayland which
// interface its new proxy gets.
template <class N>
const wl_message ControlTables<N>::device_events[4] = {
    {"data_offer", "n", offer_types},
    {"selection", "?o", offer_types},
    {"finished", "", kNoTypes},
    {"primary_selection", N::primary, offer_types},
};
template <class N>
const wl_message ControlTables<N>::source_requests[2] = {{"offer", "s", kNoTypes}, {"destroy", "", kNoTypes}};
// The "h" in "send" is a file descriptor that belongs to the handler once it is delivered, so the
// handler has to close it.
template <class N>
const wl_message ControlTables<N>::source_events[2] = {{"send", "sh", kNoTypes}, {"cancelled", "", kNoTypes}};
template <class N>
const wl_message ControlTables<N>::offer_requests[2] = {{"receive", "sh", kNoTypes}, {"destroy", "", kNoTypes}};
template <class N>
const wl_message ControlTables<N>::offer_events[1] = {{"offer", "s", kNoTypes}};

// The counts here and in the three definitions below repeat the array lengths by hand; adding a
// row means changing both.
template <class N>
const wl_interface ControlTables<N>::manager = {N::manager, N::version, 3, manager_requests, 0, nullptr};
template <class N>
const wl_interface ControlTables<N>::device = {N::device, N::version, 3, device_requests, 4, device_events};
template <class N>
const wl_interface ControlTables<N>::source = {N::source, N::version, 2, source_requests, 2, source_events};
template <class N>
const wl_interface ControlTables<N>::offer = {N::offer, N::version, 2, offer_requests, 1, offer_events};

// Taking these addresses is what instantiates the static members for `N`. They are address
// constants, so the result does not depend on initialisation order.
template <class N>
constexpr DataControl tables_of() {
    return {&ControlTables<N>::manager, &ControlTables<N>::device, &ControlTables<N>::source,
            &ControlTables<N>::offer};
}

}  // namespace

const DataControl EXT_DATA_CONTROL = tables_of<ExtNames>();
const DataControl WLR_DATA_CONTROL = tables_of<WlrNames>();

}  // namespace wire

}  // namespace quillet
