#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bridge/error.hpp"
#include "bridge/task_runtime.hpp"
#include "platform/pty.hpp"
#include "platform/utf8.hpp"

namespace local_shell {

inline constexpr const char* shell_term = "xterm-256color";
inline constexpr platform::PtySize initial_size{24, 80, 0, 0};
// One read hands over at most this many bytes of raw output.
inline constexpr std::size_t max_read_bytes = 8192;
// What input answers when its shell was closed before the bytes could be written.
inline constexpr const char* not_found_text = "Local shell not found";

// A member's own lock: a plain mutex, never poisoned.
template <class T>
struct Locked {
    explicit Locked(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
};

// The shell's output: the reading handle and the UTF-8 sequence cut by the previous read.
struct Output {
    explicit Output(platform::PtyReader r) : pty(std::move(r)) {}
    // The waiting output, read until max_read_bytes or until nothing more waits, decoded; empty
    // when nothing is waiting or the output has ended. Never waits.
    bridge::Result<std::string> read();
    // Whether a read has seen the output end.
    bool ended() const { return pty.ended(); }

    platform::PtyReader pty;
    platform::Utf8Stream utf8;
};

// Told once how a block of input went.
using InputDone = std::function<void(bridge::Status)>;

// Blocks of input, in the order given, for the shell's writer thread.
class InputQueue {
public:
    struct Block {
        std::string bytes;
        InputDone done;
    };

    // Queues the block; once the queue is closed the block is answered at once with the
    // queue's closing answer.
    void push(std::string bytes, InputDone done);
    // The next block, waiting at most `limit`; none on time-out or once closed.
    std::optional<Block> take(std::chrono::milliseconds limit);
    // Ends the queue: blocks still queued, or pushed later, are answered `left`.
    void close(bridge::Status left);
    bool closed();
    // What input answers once the queue is closed.
    bridge::Status closing_answer();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Block> blocks_;
    bool closed_ = false;
    bridge::Status left_;
};

// One shell of this machine on a pseudo-terminal of its own, with its writer thread.
class LocalShell {
public:
    // Starts $SHELL (or the login shell) with TERM=xterm-256color on an 80x24 pseudo-terminal.
    // Fails with "Failed to create PTY", "Failed to spawn shell", "Failed to clone reader" or
    // "Failed to get writer", the cause beneath.
    static bridge::Result<std::shared_ptr<LocalShell>> create();
    // What stays of a shell that has exited and whose output has been read to the end: no member,
    // no thread, no descriptor.
    static std::shared_ptr<LocalShell> ended();

    LocalShell(const LocalShell&) = delete;
    LocalShell& operator=(const LocalShell&) = delete;
    // Closes the input queue and lets go of the pseudo-terminal: once a command still using a
    // handle is done with it, the shell is hung up. Waits for the writer thread, which reaps the
    // shell (killing one that outlives its hang-up by a moment).
    ~LocalShell();

    // Whether the shell has exited (it is reaped here if it has) and its output has been read to
    // the end. Takes the reader's lock: never call it while holding that lock.
    bool finished();

    // All five are null in an ended() entry.
    std::shared_ptr<Locked<platform::PtyMaster>> master;
    std::shared_ptr<Locked<Output>> reader;
    std::shared_ptr<Locked<platform::PtyWriter>> writer;
    // Shared with the writer thread, the one that reaps it.
    std::shared_ptr<platform::ChildProcess> child;
    // Feeds `writer` through the writer thread.
    std::shared_ptr<InputQueue> input;

private:
    LocalShell() = default;

    bridge::OwnedThread writer_thread_;
};

}  // namespace local_shell
