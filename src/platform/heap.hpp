#pragma once

// How the process's heap gives memory back. glibc keeps what is freed in its arenas (one per busy
// thread, up to eight per core) and, once a large block has been freed, serves blocks of up to
// that size from the arenas too, where they stay when freed: after a few large listings most of
// the program's memory was free and still held.

#include <cstddef>

namespace platform {

// Blocks from this size on are mapped on their own and unmapped when freed.
inline constexpr std::size_t heap_mapped_block_bytes = 1024 * 1024;

// Sets the process's heap up that way and bounds the number of arenas. Call once, before the
// threads start.
void bound_heap();

// Gives the free pages of every arena back to the system; worth its cost after a large answer.
void give_back_free_heap();

}  // namespace platform
