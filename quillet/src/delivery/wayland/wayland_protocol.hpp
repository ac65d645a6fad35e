// The two virtual keyboard interfaces in libwayland's table layout, written
// by hand (nothing here is generated).
#pragma once

#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <cstdint>

namespace quillet {

// The keyboard bit of wl_seat's capabilities.
inline constexpr std::uint32_t kSeatCapabilityKeyboard = WL_SEAT_CAPABILITY_KEYBOARD;

// Hand-written protocol descriptions in libwayland's layout; nothing here
// is generated.
namespace wire {
extern const wl_interface MANAGER;
extern const wl_message CREATE;
extern const wl_interface* CREATE_TYPES[2];
extern const wl_interface VK_INTERFACE;
extern const wl_message KEYBOARD[4];

inline constexpr std::uint32_t kManagerCreate = 0;
inline constexpr std::uint32_t kKeyboardKeymap = 0;
inline constexpr std::uint32_t kKeyboardKey = 1;
inline constexpr std::uint32_t kKeyboardModifiers = 2;
inline constexpr std::uint32_t kKeyboardDestroy = 3;
inline constexpr std::uint32_t kKeymapFormatXkbV1 = 1;
}  // namespace wire

}  // namespace quillet

namespace quillet::wire {

// The data-control protocols, in their two spellings with one layout:
// ext_data_control_v1 (wayland-protocols staging) and the older
// zwlr_data_control_v1 (wlroots; primary selection from version 2).
struct DataControl {
    const wl_interface* manager;
    const wl_interface* device;
    const wl_interface* source;
    const wl_interface* offer;
};
extern const DataControl EXT_DATA_CONTROL;
extern const DataControl WLR_DATA_CONTROL;

inline constexpr std::uint32_t kControlCreateSource = 0;      // manager: create_data_source(new_id)
inline constexpr std::uint32_t kControlGetDevice = 1;         // manager: get_data_device(new_id, seat)
inline constexpr std::uint32_t kControlManagerDestroy = 2;    // manager: destroy
inline constexpr std::uint32_t kControlSetSelection = 0;      // device: set_selection(source?)
inline constexpr std::uint32_t kControlDeviceDestroy = 1;     // device: destroy
inline constexpr std::uint32_t kControlSetPrimary = 2;        // device: set_primary_selection(source?)
inline constexpr std::uint32_t kControlSourceOffer = 0;       // source: offer(mime)
inline constexpr std::uint32_t kControlSourceDestroy = 1;     // source: destroy
inline constexpr std::uint32_t kControlOfferDestroy = 1;      // offer: destroy
// The version that has the primary selection in both spellings.
inline constexpr std::uint32_t kControlPrimaryVersion = 2;

}  // namespace quillet::wire
