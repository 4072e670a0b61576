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

}  // namespace testsupport
