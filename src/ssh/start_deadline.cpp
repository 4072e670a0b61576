#include "ssh/start_deadline.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include <libssh/libssh.h>

namespace ssh {

int ms_left(StartClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - StartClock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

bool wait_for_session(ssh_session_struct* session, StartClock::time_point deadline) {
    for (;;) {
        const int left = ms_left(deadline);
        if (left == 0) return false;
        pollfd fd{ssh_get_fd(session), POLLIN, 0};
        if ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0) fd.events |= POLLOUT;
        const int n = ::poll(&fd, 1, left);
        if (n > 0) return true;
        // Any other failure of the poll is the socket's, which libssh meets and names itself.
        if (n < 0 && errno != EINTR) return true;
    }
}

}  // namespace ssh
