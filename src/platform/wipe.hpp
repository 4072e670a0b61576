#pragma once

// Overwriting memory that held a secret before it is freed, so no stale copy is left behind in
// the heap. explicit_bzero is never optimised away.

#include <cstring>
#include <string>

namespace platform {

// The text's whole buffer, beyond its length too, then empties it.
inline void wipe_text(std::string& text) {
    ::explicit_bzero(text.data(), text.capacity());
    text.clear();
}

}  // namespace platform
