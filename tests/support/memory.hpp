#pragma once

// What the tests read of the process's own memory. Under a sanitizer the allocator is the
// sanitizer's, which holds freed memory back on purpose: memory bounds mean nothing there.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TAVRO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TAVRO_SANITIZED 1
#endif
#endif

namespace testsupport {

// A field of /proc/self/status, in bytes.
inline std::uint64_t status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
}

}  // namespace testsupport
