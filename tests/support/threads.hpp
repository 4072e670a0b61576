#pragma once

#include <cstddef>
#include <filesystem>

namespace testsupport {

// How many threads this process has right now.
inline std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace testsupport
