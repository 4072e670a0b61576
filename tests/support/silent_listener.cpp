#include "support/silent_listener.hpp"

#include <sys/socket.h>

#include "support/tcp_relay.hpp"

namespace testsupport {

namespace {

// Room for every start a test leaves waiting, more than the pool has workers.
constexpr int backlog = 32;

}  // namespace

SilentListener::SilentListener() {
    fd_.reset(listen_on_loopback(&port_, backlog));
}

platform::UniqueFd SilentListener::accept() {
    return platform::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

void SilentListener::close() {
    fd_.reset();
}

}  // namespace testsupport
