#pragma once

#include <atomic>
#include <cstdint>

namespace bridge {

// The page load a call came from. Every load of the page has a number of its own, the latest being
// the page shown; a call keeps its number from the moment the page sent it.
class CallPage {
public:
    // A call made in-process, outside any page: always current.
    CallPage() = default;
    CallPage(std::uint64_t number, const std::atomic<std::uint64_t>& latest)
        : number_(number), latest_(&latest) {}

    std::uint64_t number() const { return number_; }
    // False once a later load has begun. A command that opens something checks it under the lock of
    // the list it places it in: the reset of the later load empties that list under the same lock,
    // after the number changed, so what is placed while this holds is closed by that reset.
    bool current() const { return latest_ == nullptr || latest_->load() == number_; }

private:
    std::uint64_t number_ = 0;
    const std::atomic<std::uint64_t>* latest_ = nullptr;
};

// What a call of a page that has been loaded again answers; no one reads it.
inline constexpr const char* page_gone_text = "the page that made this call has been loaded again";

}  // namespace bridge
