#pragma once

#include <cstdint>

#include "platform/unique_fd.hpp"

namespace testsupport {

// A TCP port on 127.0.0.1 that takes connections, into the kernel's backlog or accepted, and never
// says a word: a server that hangs before its greeting.
class SilentListener {
public:
    // Room for every start a test leaves waiting, more than the pool has workers.
    static constexpr int default_backlog = 32;

    // Throws when it cannot listen. With a backlog of 0, one connection fills it: the kernel then
    // drops the SYNs of the next, whose TCP connect never completes.
    explicit SilentListener(int backlog = default_backlog);

    std::uint16_t port() const { return port_; }
    // The next connection from the backlog, waiting for one; invalid on failure.
    platform::UniqueFd accept();
    // Stops listening: connections still in the backlog are reset, new ones refused.
    void close();

private:
    platform::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

}  // namespace testsupport
