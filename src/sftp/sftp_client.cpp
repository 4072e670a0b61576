#include "sftp/sftp_client.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "ssh/libssh_handles.hpp"

namespace sftp {

namespace {

using bridge::Error;

constexpr const char* create_failed = "Failed to create SFTP client";
constexpr std::uint32_t wanted_version = 3;
// The receive window we keep open: above the 2 MiB of replies that a transfer's 64 requests of
// 32 KiB can have under way, so it is never what holds a download back on a slow round trip.
// libssh on its own opens 64,000 bytes and tops up to 1.28 MB.
constexpr std::uint32_t receive_window = 4 * 1024 * 1024;
// A requester writes and reads for itself while few requests are under way (a small request's
// time is then mostly hand-offs between threads). With more, a transfer's pipeline, the reader
// reads while the requester works on what has come.
constexpr std::size_t own_reads_up_to = 4;
// While a requester reads for itself the reader leaves the socket alone, and looks again this often
// (a requester done reading does not call it back): the server's keepalives are answered in time.
constexpr int blind_spell_ms = 100;
// One read of libssh's takes at most 4 KiB from the socket; a turn takes up to 64 of them.
constexpr std::uint64_t full_read = 2048;
constexpr int max_reads_a_turn = 64;
// How long a reader asked to stop may take before its socket is shut down under it.
constexpr auto wind_down = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline` (rounded up, so that a wait ends at it or after), at least 0.
int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

// The server's first packet, read before the reader starts (the session still blocks then), whole
// by `deadline`. Only its own bytes are taken: its length word first, then what it says.
bridge::Result<std::uint32_t> read_version(ssh_session session, ssh_channel channel,
                                           Clock::time_point deadline) {
    const Error not_a_version(create_failed, {"the server's first message is not a version"});
    std::vector<std::uint8_t> frame;
    std::size_t wanted = length_word_bytes;
    while (frame.size() < wanted) {
        const int left = ms_until(deadline);
        if (left == 0) return Error(create_failed, {"the server sent no version in time"});
        std::uint8_t piece[4096];
        const auto ask = static_cast<std::uint32_t>(std::min(wanted - frame.size(), sizeof piece));
        const int n = ssh_channel_read_timeout(channel, piece, ask, 0, left);
        if (n == SSH_ERROR) return ssh::session_error(session, create_failed);
        if (n < 0 || (n == 0 && ssh_channel_is_eof(channel) != 0)) {
            return Error(create_failed, {"the server sent no version"});
        }
        frame.insert(frame.end(), piece, piece + n);
        if (wanted == length_word_bytes && frame.size() == length_word_bytes) {
            const std::uint32_t length = read_length_word(std::span(frame).first<length_word_bytes>());
            if (length == 0 || length > max_version_bytes) return not_a_version;
            wanted += length;
        }
    }
    const auto parsed = parse_packet(std::span(frame).subspan(length_word_bytes));
    if (!parsed || !std::holds_alternative<VersionReply>(*parsed)) return not_a_version;
    return std::get<VersionReply>(*parsed).version;
}

}  // namespace

// One request's reply, once it has come; guarded by the link's mutex.
struct Client::Slot {
    bool answered = false;
    Outcome outcome;
    std::condition_variable changed;  // answered, the link ended or closed, or the wait given up
};

// What the reader thread and the requesting threads share. Whoever holds `wire` may work the
// libssh session and channel: the reader, or a requester waiting for its own reply, which then
// writes and reads for everyone itself. A reply that way goes from the socket to the thread that
// waits for it with no hand-off between threads, which is most of a small request's time. The
// rest is guarded by `mutex`; `wire` is never taken under `mutex`.
struct Client::Link {
    Link(ssh::LoggedInSession s, ssh::ChannelHandle c, platform::UniqueFd w, platform::UniqueFd d)
        : session(std::move(s)),
          channel(std::move(c)),
          wake(std::move(w)),
          driver_wake(std::move(d)),
          socket(session.socket_fd()) {}

    ~Link() {
        {
            std::lock_guard<std::mutex> l(mutex);
            stop = true;
        }
        poke();
        poke(driver_wake.get());
        if (reader.joinable()) {
            std::unique_lock<std::mutex> l(mutex);
            if (!reader_done_cv.wait_for(l, wind_down, [this] { return reader_done; })) {
                l.unlock();
                ::shutdown(socket, SHUT_RDWR);
            }
        }
        if (reader.joinable()) reader.join();
        end_all();
        // libssh keeps pointers to the callbacks: take them back before they go.
        if (callbacks_set) ssh_remove_channel_callbacks(channel.get(), &callbacks);
        if (session_polled) ssh_event_remove_session(event.get(), session.get());
    }

    static void poke(int fd) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
    }
    static void drain(int fd) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(fd, &count, sizeof count);
    }
    void poke() { poke(wake.get()); }

    // The connection is over: every request still waiting gets nothing, and so will later ones.
    void end_all() {
        std::lock_guard<std::mutex> l(mutex);
        end_all_locked();
    }
    void end_all_locked() {
        gone = true;
        outgoing.clear();
        for (auto& [id, slot] : waiting) slot->changed.notify_all();
        waiting.clear();
        if (driver.has_value()) poke(driver_wake.get());
    }

    // Hands a reply to the request that waits for it. False when the stream breaks the protocol: a
    // reply that cannot be read, or one to an id no request has (a request no longer waited for
    // still has its id until its reply comes).
    bool deliver(const std::vector<std::uint8_t>& bytes) {
        auto reply = parse_reply(bytes);
        if (!reply) return false;
        std::lock_guard<std::mutex> l(mutex);
        const auto it = waiting.find(reply->id);
        if (it == waiting.end()) return gone;  // once all has ended, no request is left to have it
        Slot& slot = *it->second;
        slot.answered = true;
        slot.outcome = std::move(reply->body);
        slot.changed.notify_all();
        waiting.erase(it);
        ++replies;
        // A requester that reads for itself sleeps on the socket, not on its slot.
        if (driver.has_value() && *driver != std::this_thread::get_id()) poke(driver_wake.get());
        return true;
    }
    // Hands out every whole reply that has come, under `wire`; a break marks the link broken.
    void deliver_all() {
        while (!broken) {
            auto packet = incoming.frames.next();
            if (!packet) break;
            if (!deliver(*packet)) broken = true;
        }
    }
    // Whether a reply has stopped part-way for frame_stall_limit, under `wire`; and how long a
    // wait may last before that is known (-1: no reply is part-way).
    bool cut_short() const {
        return incoming.frames.buffered() > 0 && Clock::now() - incoming.last_data >= frame_stall_limit;
    }
    int stall_wait_ms() const {
        return incoming.frames.buffered() > 0 ? ms_until(incoming.last_data + frame_stall_limit) : -1;
    }

    bool set_up();
    bool step(bool& want_out);
    void write_queued();
    void run();
    bool send_now();
    // Whether libssh holds bytes back until the socket takes more, under `wire`.
    bool write_pending() const { return (ssh_get_poll_flags(session.get()) & SSH_WRITE_PENDING) != 0; }
    // Waits for the socket (and for libssh's own writes, when `want_out`) or for `fd`, whichever
    // comes first; `fd` alone when not `socket_too`. True when `fd` was poked.
    bool wait_for(int fd, bool socket_too, bool want_out, int timeout_ms = -1) const {
        pollfd watched[2] = {{fd, POLLIN, 0},
                             {socket, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0}};
        if (::poll(watched, socket_too ? 2 : 1, timeout_ms) <= 0 || (watched[0].revents & POLLIN) == 0)
            return false;
        drain(fd);
        return true;
    }

    ssh::LoggedInSession session;
    ssh::ChannelHandle channel;      // after the session: freed before it
    platform::UniqueFd wake;         // the reader: requests left to it, or stop
    platform::UniqueFd driver_wake;  // the requester that reads: its reply came another way, or its wait ends
    int socket;
    std::thread reader;

    // Under `wire`.
    std::mutex wire;
    ssh::EventHandle event;
    bool session_polled = false;
    bool callbacks_set = false;
    bool broken = false;
    // Channel data is taken wherever libssh reads it (inside a write, too), so none is left in its
    // buffer while the threads sleep in poll. Standard error is dropped.
    struct Incoming {
        FrameReader frames;
        std::uint64_t since_top_up = 0;  // bytes taken since the window was last opened wide
        Clock::time_point last_data{};   // when channel data last came
    } incoming;
    ssh_channel_callbacks_struct callbacks{};
    // libssh widens the window to what a read asks for; the callback takes all data, so the read
    // itself finds nothing and only sends the window adjustment. Never touched: not resident.
    std::unique_ptr<std::uint8_t[]> unread;
    std::vector<std::uint8_t> sending;
    std::size_t sent = 0;

    std::mutex mutex;
    std::condition_variable reader_done_cv;
    std::deque<std::vector<std::uint8_t>> outgoing;
    std::map<std::uint32_t, std::shared_ptr<Slot>> waiting;
    bool gone = false;
    bool stop = false;
    bool reader_done = false;
    // The requester that works the connection for itself now, if any: at most one at a time.
    std::optional<std::thread::id> driver;
    // How many replies have come, and how many had come when a given-up wait last ended without
    // its reply: while that is still the count, the server has stayed silent since.
    std::uint64_t replies = 0;
    std::optional<std::uint64_t> silent_at;
};

bool Client::Link::set_up() {
    ssh_session const s = session.get();
    ssh_channel const ch = channel.get();
    ssh_set_blocking(s, 0);
    event.reset(ssh_event_new());
    session_polled = event && ssh_event_add_session(event.get(), s) == SSH_OK;
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = &incoming;
    callbacks.channel_data_function = [](ssh_session, ssh_channel, void* data, std::uint32_t len,
                                         int is_stderr, void* userdata) {
        auto* in = static_cast<Incoming*>(userdata);
        in->since_top_up += len;
        in->last_data = Clock::now();
        if (is_stderr == 0) in->frames.append(std::span(static_cast<const std::uint8_t*>(data), len));
        return static_cast<int>(len);
    };
    callbacks_set = session_polled && ssh_set_channel_callbacks(ch, &callbacks) == SSH_OK;
    unread.reset(new std::uint8_t[receive_window]);
    incoming.since_top_up = 0;
    return callbacks_set && ssh_channel_read_timeout(ch, unread.get(), receive_window, 0, 0) != SSH_ERROR;
}

// Requests go out in the order they were queued, as far as the channel's window lets them.
// Under `wire`.
void Client::Link::write_queued() {
    for (;;) {
        if (sent == sending.size()) {
            std::lock_guard<std::mutex> l(mutex);
            if (outgoing.empty()) return;
            sending = std::move(outgoing.front());
            outgoing.pop_front();
            sent = 0;
        }
        const int n = ssh_channel_write(channel.get(), sending.data() + sent,
                                        static_cast<std::uint32_t>(sending.size() - sent));
        if (n == SSH_ERROR) {
            broken = true;
            return;
        }
        if (n <= 0) return;  // the window is full, or libssh would block: after the next poll
        sent += static_cast<std::size_t>(n);
    }
}

// Writes what is queued from the calling thread, under `wire`. libssh sends straight to the
// socket only once it has seen the socket writable since its last send, so that is looked at
// at once too, which also sends what it held back. True when nothing is left for the reader.
bool Client::Link::send_now() {
    if (broken) return false;
    write_queued();
    if (!broken && write_pending()) {
        if (ssh_event_dopoll(event.get(), 0) == SSH_ERROR) broken = true;
        if (!broken) write_queued();
    }
    // A write or the look may read too: what came is handed out now, as nothing else would wake
    // for it.
    deliver_all();
    // A reply begun and not yet whole is left to the reader, which times how long it stays so.
    return !broken && sent == sending.size() && !write_pending() && incoming.frames.buffered() == 0;
}

// One turn on the connection, never waiting, under `wire`: takes what has come, opens the window
// again when due, writes what is queued and hands out the replies. False once the connection is
// over or its stream broken; `want_out` then says whether libssh holds bytes back for the socket to
// take.
bool Client::Link::step(bool& want_out) {
    ssh_session const s = session.get();
    ssh_channel const ch = channel.get();
    if (broken) return false;
    for (int turn = 0; turn < max_reads_a_turn; ++turn) {
        const std::uint64_t before = incoming.since_top_up;
        const int polled = ssh_event_dopoll(event.get(), 0);
        if (polled == SSH_ERROR) broken = true;
        // libssh reads the socket a few KiB at a time: a read that brought that much says more is
        // waiting, which is taken now rather than after another wait.
        if (polled != SSH_OK || incoming.since_top_up - before < full_read) break;
    }
    if (!broken && incoming.since_top_up >= receive_window / 2) {
        incoming.since_top_up = 0;
        if (ssh_channel_read_timeout(ch, unread.get(), receive_window, 0, 0) == SSH_ERROR) broken = true;
    }
    if (!broken) write_queued();
    deliver_all();
    if (incoming.frames.broken() || cut_short() || ssh_channel_is_closed(ch) != 0 ||
        ssh_channel_is_eof(ch) != 0 || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
        broken = true;
    }
    want_out = write_pending();
    return !broken;
}

Outcome Client::Pending::wait(const std::stop_token& give_up) {
    Link& link = *link_;
    Slot& slot = *slot_;
    // Made and dropped outside the lock: a callback running meanwhile takes the lock itself.
    auto wake = [&link, &slot] {
        std::lock_guard<std::mutex> l(link.mutex);
        slot.changed.notify_all();
        if (link.driver.has_value()) Link::poke(link.driver_wake.get());
    };
    std::optional<std::stop_callback<decltype(wake)>> on_give_up;
    if (give_up.stop_possible()) on_give_up.emplace(give_up, wake);
    std::unique_lock<std::mutex> l(link.mutex);
    std::optional<Clock::time_point> given_up_at;
    for (;;) {
        if (slot.answered) return std::move(slot.outcome);
        if (link.gone) return std::nullopt;
        const bool waiting_plainly = !give_up.stop_requested() && !link.stop;
        if (waiting_plainly && !link.driver.has_value() && link.waiting.size() <= own_reads_up_to) {
            // Nobody works the connection for itself: this thread does, until its reply is in.
            link.driver = std::this_thread::get_id();
            l.unlock();
            bool want_out = false;
            int stalled_ms = -1;
            {
                const std::lock_guard<std::mutex> w(link.wire);
                want_out = link.write_pending();
                stalled_ms = link.stall_wait_ms();
            }
            for (;;) {
                {
                    const std::lock_guard<std::mutex> m(link.mutex);
                    if (slot.answered || link.gone || link.stop || give_up.stop_requested()) break;
                }
                link.wait_for(link.driver_wake.get(), true, want_out, stalled_ms);
                bool alive = false;
                {
                    const std::lock_guard<std::mutex> w(link.wire);
                    alive = link.step(want_out);
                    stalled_ms = link.stall_wait_ms();
                }
                if (!alive) {
                    link.end_all();
                    break;
                }
            }
            l.lock();
            link.driver.reset();
            // Another waiter reads on; else the reader watches the socket again within its blind
            // spell, at once when bytes are still to go out or too many replies are due for a
            // waiter to read them itself.
            for (auto& [id, other] : link.waiting) other->changed.notify_all();
            if (want_out || !link.outgoing.empty() || link.waiting.size() > own_reads_up_to) link.poke();
            continue;
        }
        if (waiting_plainly) {
            slot.changed.wait(l);
            continue;
        }
        // Given up: the reply may still come for a little while, however much else the server
        // answers meanwhile.
        if (!given_up_at) given_up_at = Clock::now();
        const auto quiet_until = *given_up_at + silence_limit;
        if (link.silent_at == link.replies || Clock::now() >= quiet_until) {
            link.silent_at = link.replies;
            // Left in `waiting`: its reply, should it come, is no stranger's.
            return std::nullopt;
        }
        slot.changed.wait_until(l, quiet_until);
    }
}

// Keeps the connection serviced while no requester does: writes what others queue, hands out
// replies nobody reads for, answers the server's keepalives.
void Client::Link::run() {
    bool want_out = false;
    bool poked = true;
    int stalled_ms = -1;
    for (;;) {
        bool driven = false;
        {
            std::lock_guard<std::mutex> l(mutex);
            if (stop || gone) break;
            driven = driver.has_value();
        }
        // While a requester reads for itself the socket is its own: what it brings is left to
        // that requester, and the reader looks again after its blind spell. Queued requests are
        // still written.
        if (!driven || poked) {
            const std::lock_guard<std::mutex> w(wire);
            if (!step(want_out)) break;
            stalled_ms = stall_wait_ms();
        }
        poked = wait_for(wake.get(), !driven, want_out, driven ? blind_spell_ms : stalled_ms);
    }
    end_all();
    std::lock_guard<std::mutex> l(mutex);
    reader_done = true;
    reader_done_cv.notify_all();
}

bridge::Result<std::unique_ptr<Client>> Client::open(ssh::LoggedInSession session) {
    ssh_session const s = session.get();
    ssh::ChannelHandle channel(ssh_channel_new(s));
    if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK)
        return ssh::session_error(s, create_failed);
    if (ssh_channel_request_subsystem(channel.get(), "sftp") != SSH_OK)
        return ssh::session_error(s, create_failed);

    const auto deadline = Clock::now() + version_deadline;
    const auto init = encode_init(wanted_version);
    if (ssh_channel_write(channel.get(), init.data(), static_cast<std::uint32_t>(init.size())) !=
        static_cast<int>(init.size())) {
        return ssh::session_error(s, create_failed);
    }
    const auto version = read_version(s, channel.get(), deadline);
    if (!version) return version.error();
    if (*version != wanted_version) {
        return Error(create_failed, {"the server speaks SFTP version " + std::to_string(*version)});
    }

    platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    platform::UniqueFd driver_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake || !driver_wake) return Error(create_failed, {platform::last_os_error_text()});
    auto link = std::make_unique<Link>(std::move(session), std::move(channel), std::move(wake),
                                       std::move(driver_wake));
    // Before any thread can take the wire. A link that cannot be set up serves no request.
    if (!link->set_up()) link->broken = true;
    try {
        link->reader = std::thread([raw = link.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return Error(create_failed, {e.what()});
    }
    return std::unique_ptr<Client>(new Client(std::move(link)));
}

Client::Client(std::unique_ptr<Link> link) : link_(std::move(link)) {}

Client::~Client() = default;

Client::Pending Client::enqueue(std::uint32_t id, std::vector<std::uint8_t> bytes) {
    Link& link = *link_;
    auto slot = std::make_shared<Slot>();
    bool few = false;
    {
        std::lock_guard<std::mutex> l(link.mutex);
        if (link.gone) {
            slot->answered = true;  // with nothing
            return Pending(&link, std::move(slot));
        }
        link.waiting.emplace(id, slot);
        link.outgoing.push_back(std::move(bytes));
        few = link.waiting.size() <= own_reads_up_to;
    }
    // Written at once from this thread when the wire is free; else, or when not all of it went
    // out, the reader sees to it.
    bool left = true;
    if (std::unique_lock<std::mutex> w(link.wire, std::defer_lock); few && w.try_lock())
        left = !link.send_now();
    if (left) link.poke();
    return Pending(&link, std::move(slot));
}

void Client::close() {
    {
        std::lock_guard<std::mutex> l(link_->mutex);
        link_->end_all_locked();
    }
    link_->poke();  // the reader stops too
}

}  // namespace sftp
