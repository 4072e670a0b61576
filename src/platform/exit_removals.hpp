#pragma once

#include <string_view>

namespace platform {

// A temporary file name that must not outlive the process when it ends through end_process (the
// window's close). A crash can still leave it; files that must survive nothing are unnamed instead.
// The name is registered before the file is made and released once it is gone or renamed, so at
// no time does the file stand there unregistered.
class RemovedAtExit {
public:
    RemovedAtExit() = default;
    // `dir_fd` must stay open while registered. A name longer than max_name_bytes, or a full table,
    // leaves it unregistered (registered() false).
    RemovedAtExit(int dir_fd, std::string_view name);
    RemovedAtExit(RemovedAtExit&& other) noexcept;
    RemovedAtExit& operator=(RemovedAtExit&& other) noexcept;
    RemovedAtExit(const RemovedAtExit&) = delete;
    RemovedAtExit& operator=(const RemovedAtExit&) = delete;
    ~RemovedAtExit() { release(); }

    bool registered() const { return slot_ >= 0; }
    // The name is gone or has its final place: nothing is removed at exit any longer.
    void release();

    static constexpr std::size_t max_name_bytes = 31;

private:
    int slot_ = -1;
};

// Removes every registered name, then ends the process at once with `status` (no destructors run
// while workers may still be busy). Only async-signal-safe calls.
[[noreturn]] void end_process(int status) noexcept;

// Removes every registered name, for a path out of the process that another library ends itself
// (the process must end right after). Only async-signal-safe calls.
void remove_registered_files() noexcept;

}  // namespace platform
