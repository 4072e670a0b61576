#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

// How many threads of this process are running right now. A thread that has been joined can still
// be listed for a moment while the kernel finishes it, marked as exiting: those are not counted.
// ThreadSanitizer starts a thread of its own when the program starts its first one: a thread
// started and joined here first keeps that out of the counts.
inline std::size_t thread_count() {
    static const bool runtime_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtime_started;
    constexpr std::uint64_t exiting = 0x4;  // the kernel's PF_EXITING
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // gone meanwhile
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        // After the name come the state (field 3) and, as field 9, the kernel's flags.
        std::istringstream fields(line.substr(name_end + 2));
        std::string skipped;
        std::uint64_t flags = 0;
        for (int i = 3; i < 9; ++i) fields >> skipped;
        if (fields >> flags && (flags & exiting) == 0) ++n;
    }
    return n;
}

}  // namespace testsupport
