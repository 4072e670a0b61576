#include "platform/heap.hpp"

#include <malloc.h>

namespace platform {

namespace {

// The main thread, the workers and the connections' threads share these; a lock contended now and
// then costs less than memory that several arenas each keep.
constexpr int max_arenas = 4;

}  // namespace

void bound_heap() {
    // A fixed threshold also stops glibc from raising it after each large free.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(heap_mapped_block_bytes));
    mallopt(M_ARENA_MAX, max_arenas);
}

void give_back_free_heap() {
    malloc_trim(0);
}

}  // namespace platform
