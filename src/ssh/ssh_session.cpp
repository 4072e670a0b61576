#include "ssh/ssh_session.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "ssh/known_host_keys.hpp"
#include "ssh/libssh_handles.hpp"

namespace ssh {

namespace {

using bridge::Error;
using bridge::Result;
using bridge::Status;
using Clock = std::chrono::steady_clock;

constexpr const char* connect_failed = "Failed to connect to SSH server";
constexpr std::size_t input_piece = 8192;
constexpr std::size_t read_piece = 64 * 1024;
constexpr auto keepalive_interval = std::chrono::seconds(30);
constexpr int max_unanswered_keepalives = 3;

// A connect that nobody waits for any more (both queues ended) is abandoned.
Status wait_connected(int fd, Inbox& inbox) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {inbox.wake_fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Error(platform::last_os_error_text());
        }
        if (fds[1].revents != 0) {
            inbox.clear_wake();
            if (inbox.both_ended()) return Error("the connection was closed");
        }
        if (fds[0].revents == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
        if (err != 0) return Error(platform::os_error_text(err));
        return {};
    }
}

// Our own resolve-and-connect, so that every socket gets TCP_NODELAY: with Nagle on, small
// request-reply traffic crawls.
Result<platform::UniqueFd> open_tcp(const std::string& host, std::uint16_t port, Inbox& inbox) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        if (rc == EAI_SYSTEM) return Error(connect_failed, {platform::last_os_error_text()});
        if (rc == EAI_AGAIN || rc == EAI_MEMORY) return Error(connect_failed, {gai_strerror(rc)});
        return Error(connect_failed, {"could not resolve to any address"});
    }
    const std::unique_ptr<addrinfo, CFree<freeaddrinfo>> list(found);

    Error last(connect_failed, {"could not resolve to any address"});
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        platform::UniqueFd fd(
            ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!fd) {
            last = Error(connect_failed, {platform::last_os_error_text()});
            continue;
        }
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) < 0) {
            if (errno != EINPROGRESS) {
                last = Error(connect_failed, {platform::last_os_error_text()});
                continue;
            }
            const Status connected = wait_connected(fd.get(), inbox);
            if (!connected) {
                last = connected.error().wrap(connect_failed);
                if (inbox.both_ended()) return last;
                continue;
            }
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }
    return last;
}

Error session_error(ssh_session session, const char* step) {
    return Error(step, {ssh_get_error(session)});
}

// The key decoder speaks only through libssh's log, which is per thread: capture it around the
// decoding and hand its messages back as the causes.
void capture_log(int, const char* function, const char* buffer, void* userdata) noexcept {
    try {
        auto* messages = static_cast<std::vector<std::string>*>(userdata);
        std::string text = buffer == nullptr ? "" : buffer;
        if (function != nullptr) {
            const std::string prefix = std::string(function) + ": ";
            if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
        }
        if (!text.empty()) messages->push_back(std::move(text));
    } catch (...) {
        // nothing may cross back into C
    }
}

Result<KeyHandle> decode_private_key(const SshAuth::Key& auth) {
    std::vector<std::string> messages;
    const ssh_logging_callback saved_callback = ssh_get_log_callback();
    void* const saved_userdata = ssh_get_log_userdata();
    const int saved_level = ssh_get_log_level();
    ssh_set_log_callback(capture_log);
    ssh_set_log_userdata(&messages);
    ssh_set_log_level(SSH_LOG_WARN);

    ssh_key raw = nullptr;
    const char* passphrase = auth.passphrase ? auth.passphrase->str().c_str() : nullptr;
    const int rc =
        ssh_pki_import_privkey_base64(auth.private_key.str().c_str(), passphrase, nullptr, nullptr, &raw);

    ssh_set_log_level(saved_level);
    ssh_set_log_userdata(saved_userdata);
    ssh_set_log_callback(saved_callback);

    if (rc != SSH_OK || raw == nullptr) {
        if (raw != nullptr) ssh_key_free(raw);
        if (messages.empty()) messages.push_back("the private key could not be decoded");
        return Error("Failed to parse private key", std::move(messages));
    }
    return KeyHandle(raw);
}

Status authenticate(ssh_session session, const SshAuth& auth) {
    if (const auto* password = std::get_if<SshAuth::Password>(&auth.method)) {
        const int rc = ssh_userauth_password(session, nullptr, password->password.str().c_str());
        if (rc == SSH_AUTH_SUCCESS) return {};
        if (rc == SSH_AUTH_ERROR) return session_error(session, "Password authentication failed");
        return Error("Password authentication failed");
    }
    const auto& key_auth = std::get<SshAuth::Key>(auth.method);
    auto key = decode_private_key(key_auth);
    if (!key) return std::move(key).error();
    const int rc = ssh_userauth_publickey(session, nullptr, key->get());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return session_error(session, "Public key authentication failed");
    return Error("Public key authentication failed");
}

// A request the server turns down (no reply is waited for in spirit) does not fail the step.
bool request_failed(ssh_session session, int rc) {
    return rc != SSH_OK && ssh_get_error_code(session) != SSH_REQUEST_DENIED;
}

// What the channel's callbacks see while libssh reads packets, in whichever call that happens.
struct ChannelState {
    OutputBuffer* output = nullptr;
    bool paused = false;  // while the pump itself reads what libssh holds
    bool eof = false;
    bool exit_status = false;
    bool closed = false;
};

// Data is taken in as it arrives, up to the output's room; what does not fit stays in libssh's
// buffer, unacknowledged, and is read once there is room again. Standard error is dropped.
int take_channel_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* u) {
    if (is_stderr != 0) return static_cast<int>(len);
    auto* state = static_cast<ChannelState*>(u);
    if (state->paused) return 0;
    const std::size_t n = std::min<std::size_t>(len, state->output->room());
    if (n > 0) state->output->append(std::string_view(static_cast<const char*>(data), n));
    return static_cast<int>(n);
}

int clear_wake(socket_t, int, void* userdata) {
    static_cast<Inbox*>(userdata)->clear_wake();
    return 0;
}

// Moves keystrokes and window changes into the channel and its data into the output until the
// server ends the session, input cannot be written, or both queues have ended.
void pump(ssh_session session, ssh_channel channel, const ssh_counter_struct& received, Inbox& inbox,
          OutputBuffer& output) {
    ChannelState ends;
    ends.output = &output;
    ssh_channel_callbacks_struct callbacks{};
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = &ends;
    callbacks.channel_data_function = take_channel_data;
    callbacks.channel_eof_function = [](ssh_session, ssh_channel, void* u) {
        static_cast<ChannelState*>(u)->eof = true;
    };
    callbacks.channel_close_function = [](ssh_session, ssh_channel, void* u) {
        static_cast<ChannelState*>(u)->closed = true;
    };
    callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int, void* u) {
        static_cast<ChannelState*>(u)->exit_status = true;
    };
    ssh_set_blocking(session, 0);
    const EventHandle event(ssh_event_new());
    if (!event) return;
    bool session_polled = false;
    bool wake_polled = false;
    // libssh keeps pointers to the callbacks and to the event: take them back before either goes,
    // since freeing the channel and the session still reads packets.
    struct Registrations {
        ssh_session session;
        ssh_channel channel;
        ssh_event event;
        ssh_channel_callbacks callbacks;
        bool& session_polled;
        bool& wake_polled;
        int wake_fd;
        ~Registrations() {
            if (wake_polled) ssh_event_remove_fd(event, wake_fd);
            if (session_polled) ssh_event_remove_session(event, session);
            ssh_remove_channel_callbacks(channel, callbacks);
        }
    } const registrations{session,        channel,     event.get(),    &callbacks,
                          session_polled, wake_polled, inbox.wake_fd()};
    ssh_set_channel_callbacks(channel, &callbacks);
    session_polled = ssh_event_add_session(event.get(), session) == SSH_OK;
    wake_polled = ssh_event_add_fd(event.get(), inbox.wake_fd(), POLLIN, clear_wake, &inbox) == SSH_OK;
    if (!wake_polled) return;

    std::vector<char> buffer(read_piece);
    std::string pending;
    std::size_t written = 0;
    bool writing = false;
    bool channel_gone = false;
    bool session_gone = !session_polled;
    std::uint64_t seen = received.in_bytes;
    int unanswered = 0;
    auto next_keepalive = Clock::now() + keepalive_interval;

    auto drop_session = [&] {
        channel_gone = session_gone = true;
        if (session_polled) ssh_event_remove_session(event.get(), session);
        session_polled = false;
    };

    for (;;) {
        bool busy = false;

        // What a full output left in libssh's buffer, now that there may be room again. The
        // callback stands aside meanwhile, so nothing is appended behind the room measured here.
        bool drained = true;
        if (!channel_gone) {
            ends.paused = true;
            for (;;) {
                const std::size_t room = output.room();
                if (room == 0) {
                    drained = false;
                    break;
                }
                const int n = ssh_channel_read_nonblocking(
                    channel, buffer.data(), static_cast<std::uint32_t>(std::min(room, buffer.size())), 0);
                if (n == SSH_ERROR) channel_gone = true;
                if (n <= 0) break;
                output.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            }
            ends.paused = false;
            if (ends.closed) channel_gone = true;
        }
        if ((ends.eof || ends.exit_status) && drained) return;

        // One block of input at a time, in pieces; a full window waits for the server.
        if (!writing) {
            if (auto block = inbox.pop_input()) {
                pending = std::move(*block);
                written = 0;
                writing = true;
            }
        }
        if (writing) {
            if (channel_gone) return;
            while (written < pending.size()) {
                const std::size_t piece = std::min(input_piece, pending.size() - written);
                const int n =
                    ssh_channel_write(channel, pending.data() + written, static_cast<std::uint32_t>(piece));
                if (n == SSH_ERROR) return;
                if (n == 0) break;
                written += static_cast<std::size_t>(n);
            }
            if (written == pending.size()) {
                writing = false;
                pending.clear();
                busy = true;
            }
        }

        while (auto size = inbox.pop_resize()) {
            if (!channel_gone) {
                (void)ssh_channel_change_pty_size(channel, static_cast<int>(size->cols),
                                                  static_cast<int>(size->rows));
            }
        }

        if (inbox.both_ended()) return;

        if (!session_gone && (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) drop_session();

        // Keepalive after 30 s without a byte from the server; more than 3 unanswered gives up.
        const auto now = Clock::now();
        if (received.in_bytes != seen) {
            seen = received.in_bytes;
            unanswered = 0;
            next_keepalive = now + keepalive_interval;
        }
        if (!session_gone && now >= next_keepalive) {
            if (unanswered > max_unanswered_keepalives) {
                drop_session();
            } else {
                // A reply still pending in libssh swallows one call; two make sure one is sent.
                ssh_send_keepalive(session);
                ssh_send_keepalive(session);
                ++unanswered;
                next_keepalive = now + keepalive_interval;
            }
        }

        int timeout = -1;
        if (busy) {
            timeout = 0;
        } else if (!session_gone) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive - Clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 30'000 + 1));
        }
        ssh_event_dopoll(event.get(), timeout);
    }
}

}  // namespace

Status run_ssh_session(const SshConfig& config, Inbox& inbox, OutputBuffer& output) {
    // libssh never closes a socket it was handed: ours outlives the session and closes after it.
    auto socket = open_tcp(config.host, config.port, inbox);
    if (!socket) return std::move(socket).error();

    ssh_counter_struct received{};
    const SessionHandle session(ssh_new());
    if (!session) return Error(connect_failed, {"could not create an SSH session"});
    const bool no = false;
    const unsigned int port = config.port;
    // The host only names the session: the socket is ours. Never read ~/.ssh/config or known_hosts:
    // the record of host keys is our own.
    (void)ssh_options_set(session.get(), SSH_OPTIONS_HOST, config.host.c_str());
    if (ssh_options_set(session.get(), SSH_OPTIONS_USER, config.username.c_str()) != SSH_OK ||
        ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port) != SSH_OK ||
        ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_options_set(session.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK) {
        return session_error(session.get(), connect_failed);
    }
    const socket_t fd = socket->get();
    if (ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd) != SSH_OK)
        return session_error(session.get(), connect_failed);
    ssh_set_counters(session.get(), nullptr, &received);

    if (ssh_connect(session.get()) != SSH_OK) return session_error(session.get(), connect_failed);
    // Before any secret leaves: a server whose key differs from the recorded one gets nothing.
    const Status known = check_server_key(session.get(), config.host, config.port);
    if (!known) return known.error().wrap(connect_failed);

    const Status authenticated = authenticate(session.get(), config.auth);
    if (!authenticated) return authenticated;

    const ChannelHandle channel(ssh_channel_new(session.get()));
    if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
        return session_error(session.get(), "Failed to open channel");
    }
    if (request_failed(session.get(),
                       ssh_channel_request_pty_size(channel.get(), "xterm-256color", 80, 24))) {
        return session_error(session.get(), "Failed to request PTY");
    }
    if (request_failed(session.get(), ssh_channel_request_shell(channel.get()))) {
        return session_error(session.get(), "Failed to start shell");
    }

    pump(session.get(), channel.get(), received, inbox, output);
    inbox.release_receiver();
    output.set_ended();
    return {};
}

}  // namespace ssh
