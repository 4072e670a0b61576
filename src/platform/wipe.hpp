#pragma once

// Overwriting memory that held a secret before it is freed, so no stale copy is left behind in
// the heap. explicit_bzero is never optimised away. Every layer wipes through these two.

#include <cstddef>
#include <cstring>
#include <string>

namespace platform {

// An empty vector's or span's data may be null, which explicit_bzero must not be given.
inline void wipe_bytes(void* data, std::size_t size) {
    if (size != 0) ::explicit_bzero(data, size);
}

// The text's whole buffer, beyond its length too, then empties it.
inline void wipe_text(std::string& text) {
    wipe_bytes(text.data(), text.capacity());
    text.clear();
}

}  // namespace platform
