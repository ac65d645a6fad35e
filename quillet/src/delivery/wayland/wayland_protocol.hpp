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
