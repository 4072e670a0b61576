#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/error.hpp"

namespace bridge {

// The threads of the program, each joined by its owner (never under a lock of AppState):
// - the GTK main thread: the window, the web view, every GTK call; dispatch runs here;
// - the worker pool below: every command call runs as one task on it; owned by the dispatcher;
// - the serial input lane: hands send_ssh_command / send_local_command to their connection in
//   dispatch order, never waiting for a write; owned by the dispatcher;
// - one worker per SSH terminal connection, which alone touches its libssh session and channel;
//   owned by its SshConnection (by the connect that started it, while it fails);
// - one writer per local shell, which writes the queued keystrokes to its pseudo-terminal and
//   reaps the shell once it has exited or been released; owned by its LocalShell;
// - one reply reader per SFTP session;
// - the page channel's thread, which reads the page's calls from the web process's extension and
//   sends the answers the socket did not take at once; owned by the window shell's PageChannel.

// A thread with one owner, who waits for its end: the destructor joins it (a thread that goes
// away on its own thread is left to end by itself, since it cannot wait for itself). Move-only.
class OwnedThread {
public:
    OwnedThread() = default;
    OwnedThread(OwnedThread&&) noexcept = default;
    OwnedThread& operator=(OwnedThread&& other) noexcept;
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;
    ~OwnedThread() { join(); }

    // Waits for the thread's end; does nothing when there is no thread (any more).
    void join() noexcept;
    bool joinable() const { return thread_.joinable(); }

private:
    friend Result<OwnedThread> start_thread(std::function<void()> body);
    explicit OwnedThread(std::thread thread) : thread_(std::move(thread)) {}

    std::thread thread_;
};

// Starts a thread for `body`; one that cannot be started is an error, never the end of the process.
Result<OwnedThread> start_thread(std::function<void()> body);

// A pool that never lets a blocking call starve quick ones: when every worker is busy, a new worker
// is started for the task; idle workers beyond the core ones end after a while. The destructor
// ends and joins every worker; tasks still queued then are dropped.
class TaskPool {
public:
    explicit TaskPool(std::size_t core_threads);
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool();

    // Queues the task. Fails only when a needed thread cannot be started.
    Status submit(std::function<void()> task);

private:
    using Workers = std::list<std::thread>;
    Status start_worker(bool core);  // under mutex_
    void work(bool core, Workers::iterator self);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    Workers workers_;
    // Extra workers that ended while idle, joined by the next worker to take a task, or by the
    // destructor.
    std::vector<std::thread> ended_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// One thread that runs its tasks strictly in the order they were given. The destructor ends and
// joins it; tasks still queued then are dropped.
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
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    OwnedThread thread_;  // started by the first task
};

}  // namespace bridge
