/*
 * Holds a connection's start to one absolute deadline. Each round of a wait works out afresh what
 * is left of it, so early wakes and interrupted polls never extend it.
 */
#include "ssh/start_deadline.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>

#include <libssh/libssh.h>

namespace ssh {

bool ran_out_of_time(const base::Error& failure) {
    if (failure.causes().empty()) return false;
    const std::string_view cause = failure.causes().front();
    for (const char* step : {late_step::tcp, late_step::handshake, late_step::login, late_step::channel,
                             late_step::subsystem, late_step::version})
        if (cause == step) return true;
    return false;
}

int ms_left(StartClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - StartClock::now()).count();
    // Rounding up makes 0.3 ms left a wait of 1, so 0 means the deadline has come; one long past
    // is clamped to 0 too.
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

bool wait_for_session(ssh_session_struct* session, StartClock::time_point deadline) {
    for (;;) {
        const int left = ms_left(deadline);
        if (left == 0) return false;
        pollfd fd{ssh_get_fd(session), POLLIN, 0};
        // Only while libssh has output waiting: a socket that can take bytes would otherwise end
        // the poll at once, with nothing to do.
        if ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0) fd.events |= POLLOUT;
        const int n = ::poll(&fd, 1, left);
        if (n > 0) return true;
        // Any other failure of the poll is the socket's, which libssh meets and names itself.
        if (n < 0 && errno != EINTR) return true;
    }
}

}  // namespace ssh
