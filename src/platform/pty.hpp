#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

// A terminal size; the kernel keeps each field in 16 bits.
struct PtySize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
    std::uint16_t pixel_width = 0;
    std::uint16_t pixel_height = 0;
};

// What one read of the shell's output gave: bytes that were waiting (possibly none), and whether the
// output has ended (every terminal side closed, e.g. the shell exited).
struct PtyRead {
    std::string bytes;
    bool ended = false;
};

// The controlling side of a pseudo-terminal, on one descriptor: closing it hangs the terminal up.
// Reads are taken one at a time; a write and a resize may run beside a read.
class PtyMaster {
public:
    explicit PtyMaster(UniqueFd fd) : fd_(std::move(fd)) {}
    // Up to `max` bytes of waiting output; none when nothing is waiting or the output has ended.
    // Never waits.
    base::Result<PtyRead> read(std::size_t max);
    // Whether a read has seen the output end.
    bool ended() const { return ended_; }
    // Writes every byte, waiting while the terminal's input queue is full for as long as
    // `keep_waiting` holds (asked about every 100 ms); a wait given up fails like a write. Writes
    // to a pseudo-terminal are unbuffered, so there is nothing to flush.
    base::Status write_all(std::string_view bytes, const std::function<bool()>& keep_waiting) const;
    base::Status resize(PtySize size) const;

private:
    UniqueFd fd_;
    bool ended_ = false;
};

struct PtyPair {
    PtyMaster master;
    UniqueFd terminal;  // the terminal side, for the child; release it once the child runs
};

base::Result<PtyPair> open_pty(PtySize size);

// A program to start, with no arguments beyond its own name, in a copy of this process's
// environment.
class PtyCommand {
public:
    explicit PtyCommand(std::string program);
    // Sets one variable, replacing any value it had.
    void set_env(std::string_view name, std::string_view value);

    const std::string& program() const { return program_; }
    const std::vector<std::string>& env() const { return env_; }

private:
    std::string program_;
    std::vector<std::string> env_;  // "NAME=value"
};

// A started child process. Waits are taken one at a time, so any thread may ask: the pid is never
// waited for again once reaped, when the system may have given it to another process.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Reaps it when it has already exited, so no zombie stays behind.
    ~ChildProcess() { try_wait(); }

    pid_t pid() const { return pid_; }
    bool exited() const { return exited_; }
    // Reaps the child when it has exited; true once it has been reaped. Never waits.
    bool try_wait();
    // Waits until the child has exited and reaps it.
    void wait();
    // Waits at most `limit`; true when it was reaped.
    bool wait_for(std::chrono::milliseconds limit);

private:
    pid_t pid_;
    std::mutex waiting_;
    std::atomic<bool> exited_{false};
};

// Starts the command on the terminal side: a new session whose controlling terminal it is,
// standard input, output and error on it, no other descriptor, default signal handling, working
// directory $HOME. An exec that fails is reported here.
base::Result<std::unique_ptr<ChildProcess>> spawn(const PtyCommand& command, const UniqueFd& terminal);

// The user's login shell from the password database, else "/bin/sh".
std::string login_shell();

}  // namespace platform
