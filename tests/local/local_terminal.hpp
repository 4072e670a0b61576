#pragma once

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace localtest {

// Sets (or, given no value, unsets) an environment variable while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The process's state letter from /proc (R, S, Z, ...), or none once the process is gone.
inline std::optional<char> process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    return line[close + 2];
}

// Whether the pseudo-terminal of this process's one shell takes no more input now: no descriptor of
// its controlling side that this process holds polls writable. Only the shell's writer writes
// there, so a full terminal means the writer is waiting for room.
inline bool terminal_input_full() {
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // /dev/ptmx, or /dev/pts/ptmx where devpts has instances of its own.
        if (std::filesystem::read_symlink(entry.path(), error).filename() != "ptmx") continue;
        pollfd p{std::stoi(entry.path().filename().string()), POLLOUT, 0};
        if (::poll(&p, 1, 0) != 0) return false;  // writable, or gone meanwhile
        any = true;
    }
    return any;
}

}  // namespace localtest
