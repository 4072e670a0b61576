/*
 * Keeps one listening loopback socket in an owning descriptor: accept() hands each connection's
 * descriptor to the caller, and nothing is ever written.
 */
#include "support/silent_listener.hpp"

#include <sys/socket.h>

#include "support/tcp_relay.hpp"

namespace testsupport {

SilentListener::SilentListener(int backlog) {
    fd_.reset(listen_on_loopback(&port_, backlog));
}

platform::UniqueFd SilentListener::accept() {
    return platform::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

void SilentListener::close() {
    fd_.reset();
}

}  // namespace testsupport
