#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "base/error.hpp"

namespace base {

inline constexpr const char* poisoned_lock_text = "poisoned lock: another task failed inside";

// A value behind a mutex that, unlike std::mutex, remembers a holder that failed: a guard released
// while an exception unwinds through it marks the mutex poisoned, and every later lock answers
// "poisoned lock: another task failed inside".
template <class T>
class Poisonable {
public:
    class Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

        // Lets go early; the guard is then empty.
        void unlock() {
            owner_ = nullptr;
            lock_.unlock();
        }

    private:
        friend class Poisonable;
        explicit Guard(Poisonable* owner)
            : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Poisonable() = default;
    explicit Poisonable(T value) : value_(std::move(value)) {}
    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    [[nodiscard]] Result<Guard> lock() {
        Guard guard(this);
        if (poisoned_) {
            guard.unlock();
            return Error(poisoned_lock_text);
        }
        return guard;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    T value_;
};

}  // namespace base
