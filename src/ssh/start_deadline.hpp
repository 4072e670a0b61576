#pragma once

#include <chrono>
#include <optional>

struct ssh_session_struct;

namespace ssh {

using StartClock = std::chrono::steady_clock;

// The longest a connection's start may take, from the TCP connect to its last step before use
// (for SFTP, the server's VERSION). A server that holds any step beyond it is given up, and the
// failure names that step.
inline constexpr std::chrono::seconds start_time_limit{60};

// Milliseconds until `deadline`, rounded up (a wait for them ends at it or after), at least 0.
int ms_left(StartClock::time_point deadline);

// Waits until the session's socket has bytes for libssh, or can take what libssh holds back, or
// the deadline passes: false then.
bool wait_for_session(ssh_session_struct* session, StartClock::time_point deadline);

// Drives one call of a session set to non-blocking mode: calls `call` again while it answers
// `again`, waiting on the socket between, and gives its first other answer; nothing once the
// deadline has passed. However the server trickles its bytes in, the wait ends at the deadline.
template <class Call>
std::optional<int> finish_by(ssh_session_struct* session, StartClock::time_point deadline, int again,
                             Call&& call) {
    for (;;) {
        const int rc = call();
        if (rc != again) return rc;
        if (!wait_for_session(session, deadline)) return std::nullopt;
    }
}

}  // namespace ssh
