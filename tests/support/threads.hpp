#pragma once

#include <cstddef>
#include <filesystem>
#include <thread>

namespace testsupport {

// How many threads this process has right now. ThreadSanitizer starts a thread of its own when the
// program starts its first one: a thread started and joined here first keeps that out of the counts.
inline std::size_t thread_count() {
    static const bool runtime_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtime_started;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace testsupport
