#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls instead of sleeping a fixed time: true as soon as the predicate holds, false at the deadline.
template <class Predicate>
bool wait_until(Predicate&& predicate, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// How many times slower this build runs the program's own code than the plain one: a correctness
// bound (an answer that must not wait for other work) is scaled by it, so that the bound still
// tells waiting apart from working under a sanitizer.
#if defined(__SANITIZE_THREAD__)
inline constexpr int build_slowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int build_slowdown = 3;
#else
inline constexpr int build_slowdown = 1;
#endif

}  // namespace testsupport
