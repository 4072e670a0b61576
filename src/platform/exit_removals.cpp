#include "platform/exit_removals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

namespace platform {

namespace {

// A fixed table, so that the exit path allocates nothing and takes no lock.
enum State : int { free_slot, filling, ready, taken_by_exit };

struct Slot {
    std::atomic<int> state{free_slot};
    int dir_fd = -1;
    char name[RemovedAtExit::max_name_bytes + 1] = {};
};

constexpr std::size_t slot_count = 1024;
Slot slots[slot_count];

static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

RemovedAtExit::RemovedAtExit(int dir_fd, std::string_view name) {
    if (name.empty() || name.size() > max_name_bytes) return;
    for (std::size_t i = 0; i < slot_count; ++i) {
        int expected = free_slot;
        if (!slots[i].state.compare_exchange_strong(expected, filling, std::memory_order_acquire)) continue;
        slots[i].dir_fd = dir_fd;
        std::memcpy(slots[i].name, name.data(), name.size());
        slots[i].name[name.size()] = '\0';
        slots[i].state.store(ready, std::memory_order_release);
        slot_ = static_cast<int>(i);
        return;
    }
}

RemovedAtExit::RemovedAtExit(RemovedAtExit&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

RemovedAtExit& RemovedAtExit::operator=(RemovedAtExit&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

void RemovedAtExit::release() {
    if (slot_ < 0) return;
    int expected = ready;
    if (slots[slot_].state.compare_exchange_strong(expected, free_slot, std::memory_order_acq_rel)) {
        slot_ = -1;
        return;
    }
    // The exit is removing the name through our folder's descriptor: the process ends in a moment,
    // and until then the descriptor must not be closed or reused.
    for (;;) ::pause();
}

void remove_registered_files() noexcept {
    for (auto& slot : slots) {
        int expected = ready;
        if (slot.state.compare_exchange_strong(expected, taken_by_exit, std::memory_order_acquire))
            ::unlinkat(slot.dir_fd, slot.name, 0);
    }
}

void end_process(int status) noexcept {
    remove_registered_files();
    ::_exit(status);
}

}  // namespace platform
