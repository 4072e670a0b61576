#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

// A TCP relay on 127.0.0.1 that holds every byte back for `one_way` in each direction before
// passing it on to the target port: a round trip through it takes twice that on top of loopback.
// It never limits the bandwidth: what arrives is queued without bound. Both the program and the
// OpenSSH tools go through it the same way.
class DelayRelay {
public:
    DelayRelay(std::uint16_t target_port, std::chrono::microseconds one_way);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    std::uint16_t port() const { return port_; }

private:
    struct Pair;
    void accept_loop();

    std::uint16_t target_port_;
    std::chrono::microseconds one_way_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Pair>> pairs_;  // guarded by mutex_
    bool stopping_ = false;                     // guarded by mutex_
    std::thread acceptor_;
};

}  // namespace bench
