// One owner for every C library handle: a std::unique_ptr whose deleter is
// the library's own release function.
//
//   using Keymap = CHandle<xkb_keymap, xkb_keymap_unref>;
#pragma once

#include <memory>

namespace quillet {

template <auto Release>
struct CRelease {
    template <class T>
    void operator()(T* handle) const noexcept {
        Release(handle);
    }
};

template <class T, auto Release>
using CHandle = std::unique_ptr<T, CRelease<Release>>;

}  // namespace quillet
