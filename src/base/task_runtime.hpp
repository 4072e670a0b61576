#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace base {

// The threads of the program, each joined by its owner (never under a lock of AppState):
// - the GTK main thread: the window, the web view, every GTK call; dispatch runs here;
// - the worker pool below: every command call runs as one task on it; owned by the dispatcher. A
//   worker that waits for an SFTP reply, with few requests under way on its session, reads that
//   session's socket itself meanwhile, taking the session's turn as its reader does
//   (sftp/sftp_client.cpp);
// - the serial input lane: hands the bytes of send_ssh_command / send_local_command, read on the
//   pool, to their connection in dispatch order per terminal, never waiting for a write; owned by
//   the dispatcher;
// - one worker per SSH terminal connection, which alone touches its libssh session and channel;
//   owned by its SshConnection (by the connect that started it, while it fails);
// - one writer per local shell, which writes the queued keystrokes to its pseudo-terminal and
//   reaps a shell that exits by itself; owned by its LocalShell, which reaps a released one;
// - one reply reader per SFTP session, which writes queued requests and hands out replies while
//   no worker reads for itself, and answers the server's keepalives; owned by its sftp::Client;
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

// What a terminal's writer tells once a block of input handed over by the lane has been written,
// or why it could not be.
using InputDone = std::function<void(Status)>;

// The serial input lane: one thread that hands each call's bytes to its terminal, keeping dispatch
// order among the calls for one terminal while calls for other terminals pass them. A call takes
// its place when it is dispatched (enter), says which terminal it writes to once that is read
// (name), and hands over its work once its arguments are read (ready). The work runs once every
// earlier call for the same terminal has run and no earlier call's terminal is still unknown. The
// destructor ends and joins the thread; work still waiting then is dropped.
class InputLane {
public:
    using Ticket = std::uint64_t;

    InputLane() = default;
    InputLane(const InputLane&) = delete;
    InputLane& operator=(const InputLane&) = delete;
    ~InputLane();

    // The call's place in dispatch order. Fails only when the lane's thread cannot be started.
    Result<Ticket> enter();
    // The terminal the call writes to; calls with equal names keep their order.
    void name(Ticket ticket, std::string terminal);
    // The call's work, once it has been named. Must not wait: every later call for the terminal
    // waits for it.
    void ready(Ticket ticket, std::function<void()> work);
    // A call that will hand over no work (its arguments did not read) gives up its place.
    void leave(Ticket ticket);

private:
    void work();
    // The work that may run now, taken out of its queue; empty when none may. Under mutex_.
    std::function<void()> take_next();

    std::mutex mutex_;
    std::condition_variable wake_;
    Ticket next_ticket_ = 0;
    // Calls whose terminal is not known yet: every later call waits for them.
    std::set<Ticket> unnamed_;
    std::unordered_map<Ticket, std::string> terminal_of_;
    // Per terminal, its named calls in dispatch order; empty work means not ready yet.
    std::map<std::string, std::map<Ticket, std::function<void()>>> queues_;
    bool stopping_ = false;
    OwnedThread thread_;  // started by the first call
};

}  // namespace base
