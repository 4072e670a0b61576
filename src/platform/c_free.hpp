#pragma once

namespace platform {

// The deleter for one C handle type: unique_ptr<T, CFree<free_function>> owns the handle.
template <auto Free>
struct CFree {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

}  // namespace platform
