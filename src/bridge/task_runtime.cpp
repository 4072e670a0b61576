#include "bridge/task_runtime.hpp"

#include <chrono>
#include <system_error>
#include <thread>

namespace bridge {

namespace {
constexpr auto idle_extra_worker_lifetime = std::chrono::seconds(30);
}

Status start_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return Error("Failed to start a thread", {e.what()});
    }
    return {};
}

TaskPool::TaskPool(std::size_t core_threads) {
    std::lock_guard<std::mutex> l(mutex_);
    for (std::size_t i = 0; i < core_threads; ++i) {
        try {
            std::thread([this] { work(true); }).detach();
            ++threads_;
        } catch (const std::system_error&) {
            break;  // submit() starts workers on demand
        }
    }
}

TaskPool::~TaskPool() {
    std::unique_lock<std::mutex> l(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_gone_.wait(l, [this] { return threads_ == 0; });
}

Status TaskPool::submit(std::function<void()> task) {
    std::lock_guard<std::mutex> l(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
        wake_.notify_one();
        return {};
    }
    try {
        std::thread([this] { work(false); }).detach();
        ++threads_;
    } catch (const std::system_error& e) {
        if (threads_ > 0) return {};  // a busy worker takes it later
        queue_.pop_back();
        return Error("Failed to start a thread", {e.what()});
    }
    return {};
}

void TaskPool::work(bool core) {
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
        ++idle_;
        const bool woke = core ? (wake_.wait(l, [this] { return stopping_ || !queue_.empty(); }), true)
                               : wake_.wait_for(l, idle_extra_worker_lifetime,
                                                [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_ || !woke) break;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        task();
        l.lock();
    }
    --threads_;
    all_gone_.notify_all();
}

SerialLane::~SerialLane() {
    std::unique_lock<std::mutex> l(mutex_);
    stopping_ = true;
    wake_.notify_all();
    gone_.wait(l, [this] { return !running_; });
}

Status SerialLane::submit(std::function<void()> task) {
    std::lock_guard<std::mutex> l(mutex_);
    if (!started_) {
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error& e) {
            return Error("Failed to start a thread", {e.what()});
        }
        started_ = running_ = true;
    }
    queue_.push_back(std::move(task));
    wake_.notify_one();
    return {};
}

void SerialLane::work() {
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
        wake_.wait(l, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        task();
        l.lock();
    }
    running_ = false;
    gone_.notify_all();
}

}  // namespace bridge
