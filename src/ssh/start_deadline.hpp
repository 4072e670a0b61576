#pragma once

#include <chrono>
#include <optional>

#include "base/error.hpp"

struct ssh_session_struct;

namespace ssh {

using StartClock = std::chrono::steady_clock;

// The longest a connection's start may take, from the TCP connect to its last step before use
// (for SFTP, the server's VERSION). A server that holds any step beyond it is given up, and the
// failure names that step.
inline constexpr std::chrono::seconds start_time_limit{60};

// What a start that ran out of time was waiting for: the cause of its step's failure.
namespace late_step {
inline constexpr const char* tcp = "the TCP connect timed out";
inline constexpr const char* handshake = "the SSH handshake timed out";
inline constexpr const char* login = "the login timed out";
inline constexpr const char* channel = "opening the session channel timed out";
inline constexpr const char* subsystem = "the sftp subsystem request timed out";
inline constexpr const char* version = "the SFTP version exchange timed out";
}  // namespace late_step

// Whether `failure` is a start's that ran out of time, its first cause naming the late step.
bool ran_out_of_time(const base::Error& failure);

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
