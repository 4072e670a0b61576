#include "bridge/task_runtime.hpp"

#include <chrono>
#include <iterator>
#include <system_error>
#include <utility>

namespace bridge {

namespace {

constexpr auto idle_extra_worker_lifetime = std::chrono::seconds(30);

Error start_failed(const std::system_error& e) {
    return Error("Failed to start a thread", {e.what()});
}

}  // namespace

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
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
        workers_.erase(self);
        return start_failed(e);
    }
    return {};
}

Status TaskPool::submit(std::function<void()> task) {
    std::lock_guard<std::mutex> l(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
        wake_.notify_one();
        return {};
    }
    auto started = start_worker(false);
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

SerialLane::~SerialLane() {
    OwnedThread thread;
    {
        std::lock_guard<std::mutex> l(mutex_);
        stopping_ = true;
        thread = std::move(thread_);
        wake_.notify_all();
    }
    thread.join();
}

Status SerialLane::submit(std::function<void()> task) {
    std::lock_guard<std::mutex> l(mutex_);
    if (!thread_.joinable()) {
        auto started = start_thread([this] { work(); });
        if (!started) return std::move(started).error();
        thread_ = std::move(started).value();
    }
    queue_.push_back(std::move(task));
    wake_.notify_one();
    return {};
}

void SerialLane::work() {
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
        wake_.wait(l, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        task();
        task = nullptr;
        l.lock();
    }
}

}  // namespace bridge
