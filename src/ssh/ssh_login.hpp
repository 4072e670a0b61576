#pragma once

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "platform/unique_fd.hpp"
#include "ssh/ssh_config.hpp"
#include "ssh/start_deadline.hpp"

struct ssh_session_struct;

namespace ssh {

class Inbox;

// An SSH connection past the host-key check and the login. It owns the libssh session and the
// socket under it, and frees them in that order.
class LoggedInSession {
public:
    struct Free {
        void operator()(ssh_session_struct* session) const noexcept;
    };

    LoggedInSession(platform::UniqueFd socket, std::unique_ptr<ssh_session_struct, Free> session);
    LoggedInSession(LoggedInSession&&) noexcept = default;
    LoggedInSession& operator=(LoggedInSession&& other) noexcept;
    ~LoggedInSession();

    ssh_session_struct* get() const { return session_.get(); }
    // The socket under the session, open for as long as this lives (libssh works on a duplicate).
    int socket_fd() const { return socket_.get(); }

private:
    void free() noexcept;

    platform::UniqueFd socket_;  // before the session: closed after it
    std::unique_ptr<ssh_session_struct, Free> session_;
};

// The set-up shared by terminal and SFTP connections: resolve the host and connect to the first
// address that answers (TCP_NODELAY), run the key exchange with libssh's defaults, decide the host
// key against known_host_keys, then ask for the "none" method (which names the server's methods and
// reads its extension info) and authenticate by key, or by password through the password method or
// keyboard-interactive (one hidden question for the password, nothing else answered). Fails with
// "Failed to connect to SSH server", "Password authentication failed", "Failed to parse private
// key" or "Public key authentication failed", over the cause where there is one. Given an inbox,
// the set-up is cut short once both of its queues have ended: a pending TCP connect is abandoned,
// the socket is shut down under a key exchange or a login, and no secret is sent after that. A
// step still waiting for the server at the deadline is given up: the failure is that step's
// ("Failed to connect to SSH server" for the TCP connect and the handshake, the method's for the
// login) over the step that timed out. The config's secrets are wiped when it returns.
base::Result<LoggedInSession> log_in(SshConfig config, Inbox* inbox = nullptr,
                                     StartClock::time_point deadline = StartClock::now() + start_time_limit);

// Whether a keyboard-interactive question asks for a code (a one-time password, a token, a PIN, a
// verification or a response), whatever else it says: an OTP back end counts each wrong code and
// may lock the user's token, so the stored password never answers it. A hidden question that names
// no code is the password's.
bool asks_for_code(std::string_view prompt);

}  // namespace ssh
