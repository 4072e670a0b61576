/*
 * Runs work on threads whose ends are waited for. The pool feeds tasks from one queue to its
 * workers and adds a worker when the idle ones cannot cover the queue; the input lane has one
 * thread run the calls in ticket order per terminal. Each guards its state with its own mutex,
 * runs work with it released, and ends its waits through a stop flag set under it. The destructors
 * move the thread handles out under the lock but join after letting go, since a worker needs that
 * lock to see the flag.
 */
#include "base/task_runtime.hpp"

#include <chrono>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

namespace base {

namespace {

constexpr auto idle_extra_worker_lifetime = std::chrono::seconds(30);

Error start_failed(const std::system_error& e) {
    return Error("Failed to start a thread", {e.what()});
}

}  // namespace

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        // Assigning over a std::thread that is still joinable would end the process, so the old
        // one is waited for first.
        join();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void OwnedThread::join() noexcept {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // its owner went away on the thread itself, which ends right after
        return;
    }
    thread_.join();
}

Result<OwnedThread> start_thread(std::function<void()> body) {
    try {
        return OwnedThread(std::thread(std::move(body)));
    } catch (const std::system_error& e) {
        return start_failed(e);
    }
}

TaskPool::TaskPool(std::size_t core_threads) {
    std::lock_guard<std::mutex> l(mutex_);
    for (std::size_t i = 0; i < core_threads; ++i) {
        if (!start_worker(true)) break;  // submit() starts workers on demand
    }
}

TaskPool::~TaskPool() {
    Workers workers;
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> l(mutex_);
        stopping_ = true;  // from here on no worker touches the lists
        workers.swap(workers_);
        ended.swap(ended_);
        wake_.notify_all();
    }
    for (auto& t : workers) t.join();
    for (auto& t : ended) t.join();
}

Status TaskPool::start_worker(bool core) {
    workers_.emplace_back();
    const auto self = std::prev(workers_.end());
    try {
        // The worker takes the lock before it looks at `self`, so the handle is in place by then.
        *self = std::thread([this, core, self] { work(core, self); });
    } catch (const std::system_error& e) {
        // Left in place, the empty slot would count as a worker, and submit() would keep a task
        // that no thread takes.
        workers_.erase(self);
        return start_failed(e);
    }
    return {};
}

Status TaskPool::submit(std::function<void()> task) {
    std::lock_guard<std::mutex> l(mutex_);
    queue_.push_back(std::move(task));
    // A woken worker counts as idle until it has the lock again, so the count is compared with the
    // queue's length. With one idle worker, a first task gives 1 >= 1 and wakes it; a second one
    // before it runs gives 1 < 2 and starts another.
    if (idle_ >= queue_.size()) {
        wake_.notify_one();
        return {};
    }
    auto started = start_worker(false);
    // The lock has been held since the push, so the last task in the queue is still this one.
    if (!started && workers_.empty()) {
        queue_.pop_back();
        return started;
    }
    return {};  // else a busy worker takes it later
}

void TaskPool::work(bool core, Workers::iterator self) {
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
        ++idle_;
        const auto ready = [this] { return stopping_ || !queue_.empty(); };
        // The timed wait answers with the predicate's last result, so a task that arrives right at
        // the timeout is still taken.
        const bool woke =
            core ? (wake_.wait(l, ready), true) : wake_.wait_for(l, idle_extra_worker_lifetime, ready);
        --idle_;
        if (stopping_) return;
        if (!woke) break;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        // Workers that ended are joined here, never on the thread that submits.
        std::vector<std::thread> ended = std::exchange(ended_, {});
        l.unlock();
        for (auto& t : ended) t.join();
        task();
        task = nullptr;  // what the task held goes before the lock is taken again
        l.lock();
    }
    // Idle too long: hand our own handle over to be joined.
    ended_.push_back(std::move(*self));
    workers_.erase(self);
}

InputLane::~InputLane() {
    OwnedThread thread;
    {
        std::lock_guard<std::mutex> l(mutex_);
        stopping_ = true;
        thread = std::move(thread_);
        wake_.notify_all();
    }
    thread.join();
}

Result<InputLane::Ticket> InputLane::enter() {
    std::lock_guard<std::mutex> l(mutex_);
    if (!thread_.joinable()) {
        auto started = start_thread([this] { work(); });
        if (!started) return std::move(started).error();
        thread_ = std::move(started).value();
    }
    const Ticket ticket = next_ticket_++;
    unnamed_.insert(ticket);
    return ticket;
}

void InputLane::name(Ticket ticket, std::string terminal) {
    std::lock_guard<std::mutex> l(mutex_);
    // Zero means the ticket was named before or has left; it must not be queued again.
    if (unnamed_.erase(ticket) == 0) return;
    queues_[terminal].emplace(ticket, nullptr);
    terminal_of_.emplace(ticket, std::move(terminal));
    wake_.notify_one();  // calls behind it may pass now
}

void InputLane::ready(Ticket ticket, std::function<void()> work) {
    std::lock_guard<std::mutex> l(mutex_);
    const auto named = terminal_of_.find(ticket);
    if (named == terminal_of_.end()) return;
    queues_[named->second][ticket] = std::move(work);
    wake_.notify_one();
}

void InputLane::leave(Ticket ticket) {
    std::lock_guard<std::mutex> l(mutex_);
    if (unnamed_.erase(ticket) == 0) {
        const auto named = terminal_of_.find(ticket);
        if (named == terminal_of_.end()) return;
        const auto queue = queues_.find(named->second);
        queue->second.erase(ticket);
        if (queue->second.empty()) queues_.erase(queue);
        terminal_of_.erase(named);
    }
    wake_.notify_one();
}

std::function<void()> InputLane::take_next() {
    const Ticket first_unnamed = unnamed_.empty() ? std::numeric_limits<Ticket>::max() : *unnamed_.begin();
    // Among the terminals whose first call is ready, the one dispatched first.
    auto best = queues_.end();
    for (auto it = queues_.begin(); it != queues_.end(); ++it) {
        const auto& [ticket, work] = *it->second.begin();
        // Say ticket 0 for A is not ready, 1 for B and 3 for C are ready, and 2 is unnamed: 1 is
        // taken, 0 holds back only A's later calls, and 3 waits because 2 may yet turn out to
        // write to C.
        if (ticket > first_unnamed || !work) continue;
        if (best == queues_.end() || ticket < best->second.begin()->first) best = it;
    }
    if (best == queues_.end()) return nullptr;
    const auto first = best->second.begin();
    auto work = std::move(first->second);
    terminal_of_.erase(first->first);
    best->second.erase(first);
    if (best->second.empty()) queues_.erase(best);
    return work;
}

void InputLane::work() {
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
        std::function<void()> task;
        // The test itself takes the work out of its queue, and the wait ends as soon as it
        // succeeds, so nothing taken is lost. Order holds after that because this one thread runs
        // it all.
        wake_.wait(l, [&] { return stopping_ || (task = take_next()) != nullptr; });
        if (stopping_) return;
        l.unlock();
        task();
        task = nullptr;
        l.lock();
    }
}

}  // namespace base
