#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "bridge/error.hpp"

namespace bridge {

// The threads of the program:
// - the GTK main thread: the window, the web view, every GTK call; dispatch runs here;
// - the worker pool below: every command call runs as one task on it;
// - the serial input lane: hands send_ssh_command / send_local_command to their connection in
//   dispatch order, never waiting for a write;
// - one worker per SSH terminal connection, which alone touches its libssh session and channel;
// - one writer per local shell, which writes the queued keystrokes to its pseudo-terminal and
//   reaps the shell once it has exited or been released;
// - one reply reader per SFTP session.

// A pool that never lets a blocking call starve quick ones: when every worker is busy, a new worker
// is started for the task; idle workers beyond the core ones end after a while.
class TaskPool {
public:
    explicit TaskPool(std::size_t core_threads);
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool();

    // Queues the task. Fails only when a needed thread cannot be started.
    Status submit(std::function<void()> task);

private:
    void work(bool core);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_gone_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// One thread that runs its tasks strictly in the order they were given.
class SerialLane {
public:
    SerialLane() = default;
    SerialLane(const SerialLane&) = delete;
    SerialLane& operator=(const SerialLane&) = delete;
    ~SerialLane();

    Status submit(std::function<void()> task);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable gone_;
    std::deque<std::function<void()>> queue_;
    bool started_ = false;
    bool running_ = false;
    bool stopping_ = false;
};

// Starts a detached thread; a thread that cannot be started is an error, never the end of the process.
Status start_detached(std::function<void()> body);

}  // namespace bridge
