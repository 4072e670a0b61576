#include "ssh/ssh_session.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "ssh/libssh_handles.hpp"
#include "ssh/ssh_login.hpp"

namespace ssh {

namespace {

using base::Status;
using Clock = std::chrono::steady_clock;

constexpr std::size_t input_piece = 8192;
constexpr auto keepalive_interval = std::chrono::seconds(30);
constexpr int max_unanswered_keepalives = 3;

// libssh waits for the server's answer to the terminal and shell requests; a server that turns one
// down still leaves the session usable, so only a transport error fails the step.
bool request_failed(ssh_session session, int rc) {
    return rc != SSH_OK && ssh_get_error_code(session) != SSH_REQUEST_DENIED;
}

// What the channel's callbacks see while libssh reads packets, in whichever call that happens.
// Every data block is taken at once, so nothing is ever left in libssh's buffer, where a channel
// close would make it unreachable and where nothing but the next block would flush it; what does
// not fit in the output waits in `held` (which stays small: the pump stops reading the socket while
// it holds anything, so TCP and the SSH window hold the server back, and the requests before the
// pump read one window at most).
struct ChannelState {
    OutputBuffer* output = nullptr;
    std::string held;
    bool eof = false;
    bool closed = false;
    bool lost = false;  // out of memory in a callback: the session cannot go on

    // Moves what is held into the output's room; true when nothing is held any more. False only
    // once the output was seen full: a read that takes a full buffer wakes the pump, one that takes
    // less does not, so a read that emptied it between a look at its room and the append would
    // otherwise leave the pump waiting for a wake that never comes.
    bool move_held() {
        while (!held.empty()) {
            const std::size_t n = std::min(held.size(), output->room());
            if (n == 0) return false;
            output->append(std::string_view(held).substr(0, n));
            held.erase(0, n);
        }
        return true;
    }
    // Not at the exit status: the server sends that when the shell exits, before what the terminal
    // still held; end-of-file and close come after the last of it.
    bool ended() const { return eof || closed || lost; }
};

int take_channel_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* u) {
    if (is_stderr != 0) return static_cast<int>(len);
    auto* state = static_cast<ChannelState*>(u);
    try {
        std::string_view bytes(static_cast<const char*>(data), len);
        if (state->held.empty()) {
            const std::size_t n = std::min(bytes.size(), state->output->room());
            state->output->append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
        state->held.append(bytes);
    } catch (...) {
        state->lost = true;  // nothing may cross back into C
    }
    return static_cast<int>(len);
}

// The channel's callbacks, from before the channel is opened until before it is freed: a server may
// send the shell's first words, or its end, with or before its answers to the terminal and shell
// requests, which libssh reads while it waits for them. Taken back before the channel goes, since
// freeing it still reads packets.
class ChannelWatch {
public:
    ChannelWatch(ssh_channel channel, OutputBuffer& output) : channel_(channel) {
        state_.output = &output;
        ssh_callbacks_init(&callbacks_);
        callbacks_.userdata = &state_;
        callbacks_.channel_data_function = take_channel_data;
        callbacks_.channel_eof_function = [](ssh_session, ssh_channel, void* u) {
            static_cast<ChannelState*>(u)->eof = true;
        };
        callbacks_.channel_close_function = [](ssh_session, ssh_channel, void* u) {
            static_cast<ChannelState*>(u)->closed = true;
        };
        registered_ = ssh_set_channel_callbacks(channel_, &callbacks_) == SSH_OK;
    }
    ~ChannelWatch() {
        if (registered_) ssh_remove_channel_callbacks(channel_, &callbacks_);
    }
    ChannelWatch(const ChannelWatch&) = delete;
    ChannelWatch& operator=(const ChannelWatch&) = delete;

    bool registered() const { return registered_; }
    ChannelState& state() { return state_; }

private:
    ssh_channel channel_;
    ChannelState state_;
    ssh_channel_callbacks_struct callbacks_{};
    bool registered_ = false;
};

// Leaves the wake set: libssh calls other than the pump's own poll (a write waiting for the window,
// a keepalive) poll the wake too, and a wake they cleared would be lost to the poll that sleeps.
// The pump clears it at the start of each turn, before it looks at the queues.
int keep_wake(socket_t, int, void*) {
    return 0;
}

bool transport_gone(ssh_session session) {
    return (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(session) == 0;
}

// Moves keystrokes and window changes into the channel and its data into the output until the
// server ends the session (end-of-file or close), its transport is gone (the socket
// closed, or more than 3 keepalives unanswered), input cannot be written, or both queues have
// ended. Answers what the output had no room for yet, to be handed out once the session is freed;
// nothing when both queues ended, since nobody reads any more. A block still being written is left
// in `pending`, to be answered once the session is freed.
std::string pump(ssh_session session, ssh_channel channel, ChannelState& ends, Inbox& inbox,
                 std::optional<InputBlock>& pending) {
    ssh_counter_struct received{};
    ssh_set_blocking(session, 0);
    const EventHandle event(ssh_event_new());
    if (!event) return {};
    bool session_polled = false;
    bool wake_polled = false;
    // libssh keeps pointers to the event and the counter: take them back before either goes, since
    // freeing the channel and the session still reads packets.
    struct Registrations {
        ssh_session session;
        ssh_event event;
        bool& session_polled;
        bool& wake_polled;
        int wake_fd;
        ~Registrations() {
            if (wake_polled) ssh_event_remove_fd(event, wake_fd);
            if (session_polled) ssh_event_remove_session(event, session);
            ssh_set_counters(session, nullptr, nullptr);
        }
    } const registrations{session, event.get(), session_polled, wake_polled, inbox.wake_fd()};
    ssh_set_counters(session, nullptr, &received);
    session_polled = ssh_event_add_session(event.get(), session) == SSH_OK;
    wake_polled = ssh_event_add_fd(event.get(), inbox.wake_fd(), POLLIN, keep_wake, nullptr) == SSH_OK;
    if (!session_polled || !wake_polled) return {};

    std::size_t written = 0;  // of the pending block
    std::uint64_t seen = received.in_bytes;
    int unanswered = 0;
    auto next_keepalive = Clock::now() + keepalive_interval;

    for (;;) {
        inbox.clear_wake();
        // Closed: the session ends at once; what is still queued is answered as unsent.
        if (inbox.both_ended()) return {};
        const bool room = ends.move_held();
        if (ends.ended() || transport_gone(session)) return std::move(ends.held);
        if (!room) {
            // Held back until a read makes room; the server's silence meanwhile is our own doing.
            inbox.wait_wake();
            unanswered = 0;
            next_keepalive = Clock::now() + keepalive_interval;
            continue;
        }
        bool busy = false;

        // Window changes first: one sent before a keystroke takes effect before it. A failure is ignored.
        while (auto size = inbox.pop_resize()) {
            (void)ssh_channel_change_pty_size(channel, static_cast<int>(size->cols),
                                              static_cast<int>(size->rows));
        }

        // One block of input at a time, in pieces; a full window waits for the server. The block
        // is answered once all of it is written.
        if (!pending) {
            pending = inbox.pop_input();
            written = 0;
        }
        if (pending) {
            const std::string& bytes = pending->bytes;
            while (written < bytes.size()) {
                const std::size_t piece = std::min(input_piece, bytes.size() - written);
                const int n =
                    ssh_channel_write(channel, bytes.data() + written, static_cast<std::uint32_t>(piece));
                if (n == SSH_ERROR) return std::move(ends.held);
                if (n == 0) break;
                written += static_cast<std::size_t>(n);
            }
            if (written == bytes.size()) {
                std::exchange(pending, std::nullopt)->answer({});
                busy = true;
            }
        }

        // Keepalive after 30 s without a byte from the server; more than 3 unanswered: the
        // transport is taken for gone.
        const auto now = Clock::now();
        if (received.in_bytes != seen) {
            seen = received.in_bytes;
            unanswered = 0;
            next_keepalive = now + keepalive_interval;
        }
        if (now >= next_keepalive) {
            if (unanswered > max_unanswered_keepalives) return std::move(ends.held);
            // A reply still pending in libssh swallows one call; two make sure one is sent.
            ssh_send_keepalive(session);
            ssh_send_keepalive(session);
            ++unanswered;
            next_keepalive = now + keepalive_interval;
        }

        // A write that waits for the window and a keepalive read packets too: an end or data past
        // the output's room that they took in is looked at before the poll may sleep, since the
        // server may send nothing more (after its close it waits for ours).
        if (ends.ended() || !ends.held.empty() || transport_gone(session)) continue;

        int timeout = 0;
        if (!busy) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive - Clock::now());
            const auto longest = std::chrono::milliseconds(keepalive_interval).count();
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, longest));
        }
        ssh_event_dopoll(event.get(), timeout);
    }
}

// After the session is freed: what the output had no room for goes in as reads make room, so
// every byte the server sent is handed out before the session is marked ended; unless the
// connection is closed meanwhile.
void hand_over(std::string_view rest, Inbox& inbox, OutputBuffer& output) {
    while (!rest.empty() && !inbox.both_ended()) {
        const std::size_t n = std::min(rest.size(), output.room());
        if (n == 0) {
            inbox.wait_wake();
            continue;
        }
        output.append(rest.substr(0, n));
        rest.remove_prefix(n);
    }
}

// Connect, log in and open the shell, cut short (its socket shut down) once both queues end;
// then pump. Answers what is left to hand out.
base::Result<std::string> run_shell(SshConfig config, Inbox& inbox, OutputBuffer& output,
                                    std::optional<InputBlock>& pending) {
    auto login = log_in(std::move(config), &inbox);
    if (!login) return std::move(login).error();
    ssh_session const session = login->get();

    const ChannelHandle channel(ssh_channel_new(session));
    if (!channel) return session_error(session, "Failed to open channel");
    ChannelWatch watch(channel.get(), output);
    if (!watch.registered()) return session_error(session, "Failed to open channel");
    {
        const SocketLoan loan(&inbox, login->socket_fd());
        if (loan.refused()) return std::string();
        if (ssh_channel_open_session(channel.get()) != SSH_OK) {
            return session_error(session, "Failed to open channel");
        }
        if (request_failed(session, ssh_channel_request_pty_size(channel.get(), "xterm-256color", 80, 24))) {
            return session_error(session, "Failed to request PTY");
        }
        if (request_failed(session, ssh_channel_request_shell(channel.get()))) {
            return session_error(session, "Failed to start shell");
        }
    }
    // The pump itself watches the queues, and ends the session cleanly when they end.
    return pump(session, channel.get(), watch.state(), inbox, pending);
}

}  // namespace

Status run_ssh_session(SshConfig config, Inbox& inbox, OutputBuffer& output) {
    // The channel and the session are freed when run_shell returns, before anything is told.
    std::optional<InputBlock> unsent;
    auto rest = run_shell(std::move(config), inbox, output, unsent);
    if (unsent) unsent->answer(base::Error(send_failed_text));
    if (!rest) return std::move(rest).error();
    inbox.release_receiver();
    hand_over(*rest, inbox, output);
    return {};
}

}  // namespace ssh
