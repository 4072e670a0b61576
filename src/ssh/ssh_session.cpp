#include "ssh/ssh_session.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "ssh/libssh_handles.hpp"
#include "ssh/ssh_login.hpp"

namespace ssh {

namespace {

using bridge::Status;
using Clock = std::chrono::steady_clock;

constexpr std::size_t input_piece = 8192;
constexpr std::size_t read_piece = 64 * 1024;
constexpr auto keepalive_interval = std::chrono::seconds(30);
constexpr int max_unanswered_keepalives = 3;

// libssh waits for the server's answer to the terminal and shell requests; a server that turns one
// down still leaves the session usable, so only a transport error fails the step.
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
void pump(ssh_session session, ssh_channel channel, Inbox& inbox, OutputBuffer& output) {
    ssh_counter_struct received{};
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
            ssh_set_counters(session, nullptr, nullptr);
        }
    } const registrations{session,        channel,     event.get(),    &callbacks,
                          session_polled, wake_polled, inbox.wake_fd()};
    ssh_set_channel_callbacks(channel, &callbacks);
    ssh_set_counters(session, nullptr, &received);
    session_polled = ssh_event_add_session(event.get(), session) == SSH_OK;
    wake_polled = ssh_event_add_fd(event.get(), inbox.wake_fd(), POLLIN, clear_wake, &inbox) == SSH_OK;
    if (!wake_polled) return;

    std::vector<char> buffer(read_piece);
    // The block being written, answered on every way out of the pump before it is all written.
    std::optional<InputBlock> pending;
    std::size_t written = 0;
    struct AnswerUnsent {
        std::optional<InputBlock>& block;
        ~AnswerUnsent() {
            if (block) block->answer(bridge::Error(send_failed_text));
        }
    } const answer_unsent{pending};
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
        // Closed: the session ends at once; what is still queued is answered as unsent.
        if (inbox.both_ended()) return;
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

        // Window changes first: one sent before a keystroke takes effect before it. A failure is ignored.
        while (auto size = inbox.pop_resize()) {
            if (!channel_gone) {
                (void)ssh_channel_change_pty_size(channel, static_cast<int>(size->cols),
                                                  static_cast<int>(size->rows));
            }
        }

        // One block of input at a time, in pieces; a full window waits for the server. The block
        // is answered once all of it is written.
        if (!pending) {
            pending = inbox.pop_input();
            written = 0;
        }
        if (pending) {
            if (channel_gone) return;
            const std::string& bytes = pending->bytes;
            while (written < bytes.size()) {
                const std::size_t piece = std::min(input_piece, bytes.size() - written);
                const int n =
                    ssh_channel_write(channel, bytes.data() + written, static_cast<std::uint32_t>(piece));
                if (n == SSH_ERROR) return;
                if (n == 0) break;
                written += static_cast<std::size_t>(n);
            }
            if (written == bytes.size()) {
                std::exchange(pending, std::nullopt)->answer({});
                busy = true;
            }
        }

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
            const auto longest = std::chrono::milliseconds(keepalive_interval).count();
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, longest));
        }
        ssh_event_dopoll(event.get(), timeout);
    }
}

}  // namespace

Status run_ssh_session(const SshConfig& config, Inbox& inbox, OutputBuffer& output) {
    auto login = log_in(config, &inbox);
    if (!login) return std::move(login).error();
    ssh_session const session = login->get();

    const ChannelHandle channel(ssh_channel_new(session));
    if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
        return session_error(session, "Failed to open channel");
    }
    if (request_failed(session, ssh_channel_request_pty_size(channel.get(), "xterm-256color", 80, 24))) {
        return session_error(session, "Failed to request PTY");
    }
    if (request_failed(session, ssh_channel_request_shell(channel.get()))) {
        return session_error(session, "Failed to start shell");
    }

    pump(session, channel.get(), inbox, output);
    inbox.release_receiver();
    output.set_ended();
    return {};
}

}  // namespace ssh
