// Who works the connection, and when. A requester is a thread that waits for a reply (a worker
// of the task pool); the reader is the session's own thread. Whoever holds the wire's turn works
// libssh, one thread at a time; the table of requests under way says who reads the socket.
//
//   request:  its id goes into the table, its bytes into the queue. With at most 4 under way and
//             the wire free, the requester writes them itself; the reader is poked for the rest.
//
//   wait, looked at again at each wake-up, in this order:
//     its reply is in ....................... the reply
//     the table has ended ................... nothing
//     given up (by the caller, or the client goes):
//       GIVEN UP: nothing 2 s after the give-up, or at once while no reply has come since a wait
//       last ended so; its id stays in the table, so a late reply is no stranger's
//     nobody reads for itself, at most 4 under way:
//       READS FOR ITSELF: polls the socket and takes turns until its reply is in (or the table
//       ends, the client goes, the caller gives up), woken too when another thread's turn took
//       a reply, or the start of one, off the socket; then hands the socket back: every waiter
//       looks again, and the reader is poked when bytes wait to go out or more than 4 replies
//       are due
//     otherwise: sleeps on its slot (woken by its reply, the end, a hand-back, a give-up)
//
//   the reader:
//     WATCHES while nobody reads for itself: polls the socket and its wake, a turn after each.
//     STANDS ASIDE while a requester does: a turn only when poked (queued requests still go
//     out), a look every 100 ms; WATCHES again at its first look after the hand-back, so the
//     server's keepalives are answered in time.
//
//   ENDED (close, a lost connection, a stream broken or cut short): every wait ends with nothing,
//   later requests are not sent, the reader stops.
//
// Locks: the wire's turn, then the table; never the turn while the table is held.

#include "sftp/sftp_client.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "base/task_runtime.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "ssh/libssh_handles.hpp"

namespace sftp {

namespace {

using base::Error;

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
// (a requester done reading calls it back only when it leaves work behind): the server's
// keepalives are answered in time.
constexpr int blind_spell_ms = 100;
// One read of libssh's takes at most 4 KiB from the socket; a turn takes up to 64 of them.
constexpr std::uint64_t full_read = 2048;
constexpr int max_reads_a_turn = 64;
// How long a reader asked to stop may take before its socket is shut down under it.
constexpr auto wind_down = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// Our INIT, written whole by `deadline` (a server may hold its window shut).
base::Status write_init(ssh_session session, ssh_channel channel, ssh::StartClock::time_point deadline) {
    const auto init = encode_init(wanted_version);
    std::size_t sent = 0;
    while (sent < init.size()) {
        const int n =
            ssh_channel_write(channel, init.data() + sent, static_cast<std::uint32_t>(init.size() - sent));
        if (n == SSH_ERROR) return ssh::session_error(session, create_failed);
        sent += static_cast<std::size_t>(n);
        if (sent < init.size() && !ssh::wait_for_session(session, deadline)) {
            return Error(create_failed, {ssh::late_step::version});
        }
    }
    return {};
}

// The server's first packet, read before the reader starts, whole by `deadline`. Only its own
// bytes are taken: its length word first, then what it says.
base::Result<VersionReply> read_version(ssh_session session, ssh_channel channel,
                                        ssh::StartClock::time_point deadline) {
    const Error not_a_version(create_failed, {"the server's first message is not a version"});
    std::vector<std::uint8_t> frame;
    std::size_t wanted = length_word_bytes;
    while (frame.size() < wanted) {
        std::uint8_t piece[4096];
        const auto ask = static_cast<std::uint32_t>(std::min(wanted - frame.size(), sizeof piece));
        const int n = ssh_channel_read_nonblocking(channel, piece, ask, 0);
        if (n == SSH_ERROR) return ssh::session_error(session, create_failed);
        if (n < 0 || (n == 0 && ssh_channel_is_eof(channel) != 0)) {
            return Error(create_failed, {"the server sent no version"});
        }
        if (n == 0) {
            if (!ssh::wait_for_session(session, deadline))
                return Error(create_failed, {ssh::late_step::version});
            continue;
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
    return std::get<VersionReply>(*parsed);
}

// A value whose fields are reachable only with its mutex held: lock() hands out the one way to
// them, a guard, on which condition variables wait too.
template <class T>
class Guarded {
public:
    class Locked {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

        void wait(std::condition_variable& changed) { changed.wait(lock_); }
        void wait_until(std::condition_variable& changed, Clock::time_point until) {
            changed.wait_until(lock_, until);
        }
        template <class Rep, class Period, class Done>
        bool wait_for(std::condition_variable& changed, std::chrono::duration<Rep, Period> limit, Done done) {
            return changed.wait_for(lock_, limit, done);
        }
        // Runs `work` with the lock let go, and takes it again after.
        template <class Work>
        void unlocked(Work&& work) {
            lock_.unlock();
            std::forward<Work>(work)();
            lock_.lock();
        }

    private:
        friend class Guarded;
        Locked(std::unique_lock<std::mutex> held, T& value) : lock_(std::move(held)), value_(&value) {}

        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Locked lock() { return Locked(std::unique_lock<std::mutex>(mutex_), value_); }
    // The guard, when nobody holds the lock now.
    std::optional<Locked> try_lock() {
        std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
        if (!held.owns_lock()) return std::nullopt;
        return Locked(std::move(held), value_);
    }

private:
    std::mutex mutex_;
    T value_;
};

void poke(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

void drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(fd, &count, sizeof count);
}

// Channel data is taken wherever libssh reads it (inside a write, too), so none is left in its
// buffer while the threads sleep in poll. Standard error is dropped.
struct Incoming {
    FrameReader frames;
    std::uint64_t since_top_up = 0;  // bytes taken since the window was last opened wide
    Clock::time_point last_data{};   // when channel data last came
};

// The wire: the libssh session and channel, what has come from them and what is being written to
// them. libssh allows one thread in a session at a time; here that is the thread whose turn it is,
// which holds Guarded<Wire>'s guard.
struct Wire {
    Wire(ssh::LoggedInSession s, ssh::ChannelHandle c) : session(std::move(s)), channel(std::move(c)) {}
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    // libssh keeps pointers to the callbacks: take them back before they go.
    ~Wire() {
        if (callbacks_set) ssh_remove_channel_callbacks(channel.get(), &callbacks);
        if (session_polled) ssh_event_remove_session(event.get(), session.get());
    }

    bool set_up();
    // Takes what has come, up to max_reads_a_turn reads, and opens the window again when due.
    void read_in();
    // Marks the wire broken when the stream cannot be followed or the connection is over.
    void check_ended();
    // Whether libssh holds bytes back until the socket takes more.
    bool write_pending() const { return (ssh_get_poll_flags(session.get()) & SSH_WRITE_PENDING) != 0; }
    // Whether a reply has stopped part-way for frame_stall_limit; and how long a wait may last
    // before that is known (-1: no reply is part-way).
    bool cut_short() const {
        return incoming.frames.buffered() > 0 && Clock::now() - incoming.last_data >= frame_stall_limit;
    }
    int stall_wait_ms() const {
        return incoming.frames.buffered() > 0 ? ssh::ms_left(incoming.last_data + frame_stall_limit) : -1;
    }

    ssh::LoggedInSession session;
    ssh::ChannelHandle channel;  // after the session: freed before it
    ssh::EventHandle event;
    bool session_polled = false;
    bool callbacks_set = false;
    bool broken = false;
    Incoming incoming;
    ssh_channel_callbacks_struct callbacks{};
    // libssh widens the window to what a read asks for; the callback takes all data, so the read
    // itself finds nothing and only sends the window adjustment. Never touched: not resident.
    std::unique_ptr<std::uint8_t[]> unread;
    // The request being written, and how much of it has gone.
    std::vector<std::uint8_t> sending;
    std::size_t sent = 0;
};

bool Wire::set_up() {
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

void Wire::read_in() {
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
        if (ssh_channel_read_timeout(channel.get(), unread.get(), receive_window, 0, 0) == SSH_ERROR)
            broken = true;
    }
}

void Wire::check_ended() {
    ssh_channel const ch = channel.get();
    if (incoming.frames.broken() || cut_short() || ssh_channel_is_closed(ch) != 0 ||
        ssh_channel_is_eof(ch) != 0 ||
        (ssh_get_status(session.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
        broken = true;
    }
}

// The replies: the requests under way, and who reads the socket for them. Reachable only through
// Guarded<Table>'s guard, as is every Slot's reply.
struct Table {
    std::deque<std::vector<std::uint8_t>> outgoing;  // queued, not yet taken by the wire
    // Each request from its queueing until its reply comes (a wait given up keeps its id), or
    // until the table ends.
    std::map<std::uint32_t, std::shared_ptr<Client::Slot>> waiting;
    bool ended = false;
    bool stop = false;  // the client goes: the reader ends
    bool reader_done = false;
    // The requester that reads the socket for itself now, if any: at most one at a time. Kept
    // here, as who may claim the socket depends on how many replies are due.
    std::optional<std::thread::id> reads_for_itself;
    // How many replies have come, and how many had come when a given-up wait last ended without
    // its reply: while that is still the count, the server has stayed silent since.
    std::uint64_t replies = 0;
    std::optional<std::uint64_t> silent_at;
};

}  // namespace

// One request's reply, once it has come. Its fields belong to the table: each access shows the
// Table, which only the table's guard hands out.
struct Client::Slot {
    bool answered(const Table&) const { return answered_; }
    Outcome take(Table&) { return std::move(outcome_); }
    void answer(Table&, Outcome outcome) {
        answered_ = true;
        outcome_ = std::move(outcome);
        changed.notify_all();
    }

    std::condition_variable changed;  // answered, the table ended, the socket handed back, or given up

private:
    bool answered_ = false;
    Outcome outcome_;
};

// The reader thread and the requesting threads share this: the wire and the table, each under its
// own lock.
struct Client::Link {
    Link(ssh::LoggedInSession s, ssh::ChannelHandle c, platform::UniqueFd reader_wake_fd,
         platform::UniqueFd own_read_wake_fd)
        : socket(s.socket_fd()),
          wire(std::move(s), std::move(c)),
          reader_wake(std::move(reader_wake_fd)),
          own_read_wake(std::move(own_read_wake_fd)) {}
    ~Link();

    // The reader's loop: keeps the connection serviced while no requester does.
    void run();

    // Turns on the wire, each under its guard.
    bool step(Wire& w, bool& want_out);
    bool send_now(Wire& w);
    void write_queued(Wire& w);
    void deliver_all(Wire& w);

    // Delivery by id, and the end of every wait.
    bool deliver(const std::vector<std::uint8_t>& bytes);
    void wake_own_reader(const Table& t);
    void end_all();
    void end_all(Table& t);

    // The parts of Pending::wait.
    static bool may_read_for_itself(const Table& t);
    void read_own_reply(Guarded<Table>::Locked& held, Slot& slot, const std::stop_token& give_up);
    bool read_until_answered(Slot& slot, const std::stop_token& give_up);
    void hand_back(Table& t, bool want_out);
    static bool silence_ends(Table& t, Clock::time_point given_up_at);
    void wake_waiter(Slot& slot);

    bool reader_ends_within(std::chrono::seconds limit);
    // Waits for the socket (and for libssh's own writes, when `want_out`) or for `fd`, whichever
    // comes first; `fd` alone when not `socket_too`. True when `fd` was poked.
    bool wait_for(int fd, bool socket_too, bool want_out, int timeout_ms = -1) const;

    // The wire. The socket is polled, and shut down at the end, outside the turn. Each wake is
    // an eventfd polled beside it: the reader's says requests are left to it, or stop; the one
    // of the requester that reads for itself says its reply came another way, or its wait ends.
    const int socket;
    Guarded<Wire> wire;
    platform::UniqueFd reader_wake;
    platform::UniqueFd own_read_wake;

    // The replies.
    Guarded<Table> table;
    std::condition_variable reader_done_cv;  // on the table's lock

    base::OwnedThread reader;
};

Client::Link::~Link() {
    table.lock()->stop = true;
    poke(reader_wake.get());
    poke(own_read_wake.get());
    if (reader.joinable() && !reader_ends_within(wind_down)) ::shutdown(socket, SHUT_RDWR);
    reader.join();
    end_all();
}

bool Client::Link::reader_ends_within(std::chrono::seconds limit) {
    auto t = table.lock();
    return t.wait_for(reader_done_cv, limit, [&t] { return t->reader_done; });
}

bool Client::Link::wait_for(int fd, bool socket_too, bool want_out, int timeout_ms) const {
    pollfd watched[2] = {{fd, POLLIN, 0}, {socket, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0}};
    if (::poll(watched, socket_too ? 2 : 1, timeout_ms) <= 0 || (watched[0].revents & POLLIN) == 0)
        return false;
    drain(fd);
    return true;
}

// The connection is over: every request still waiting gets nothing, and so will later ones.
void Client::Link::end_all() {
    auto t = table.lock();
    end_all(*t);
}

void Client::Link::end_all(Table& t) {
    t.ended = true;
    t.outgoing.clear();
    for (auto& [id, slot] : t.waiting) slot->changed.notify_all();
    t.waiting.clear();
    if (t.reads_for_itself.has_value()) poke(own_read_wake.get());
}

// Hands a reply to the request that waits for it. False when the stream breaks the protocol: a
// reply that cannot be read, or one to an id no request has (a request no longer waited for
// still has its id until its reply comes).
bool Client::Link::deliver(const std::vector<std::uint8_t>& bytes) {
    auto reply = parse_reply(bytes);
    if (!reply) return false;
    auto t = table.lock();
    const auto it = t->waiting.find(reply->id);
    if (it == t->waiting.end()) return t->ended;  // once all has ended, no request is left to have it
    it->second->answer(*t, std::move(reply->body));
    t->waiting.erase(it);
    ++t->replies;
    wake_own_reader(*t);
    return true;
}

// A requester that reads for itself sleeps on the socket, not on its slot: what another thread's
// turn took from the socket for it wakes it, as the socket may stay quiet now.
void Client::Link::wake_own_reader(const Table& t) {
    if (t.reads_for_itself.has_value() && *t.reads_for_itself != std::this_thread::get_id())
        poke(own_read_wake.get());
}

// Hands out every whole reply that has come; a break marks the wire broken. A reply left part-way
// wakes the requester that reads for itself too: it times how long the reply stays so.
void Client::Link::deliver_all(Wire& w) {
    while (!w.broken) {
        auto packet = w.incoming.frames.next();
        if (!packet) break;
        if (!deliver(*packet)) w.broken = true;
    }
    if (!w.broken && w.incoming.frames.buffered() > 0) wake_own_reader(*table.lock());
}

// Requests go out in the order they were queued, as far as the channel's window lets them.
void Client::Link::write_queued(Wire& w) {
    for (;;) {
        if (w.sent == w.sending.size()) {
            auto t = table.lock();
            if (t->outgoing.empty()) return;
            w.sending = std::move(t->outgoing.front());
            t->outgoing.pop_front();
            w.sent = 0;
        }
        const int n = ssh_channel_write(w.channel.get(), w.sending.data() + w.sent,
                                        static_cast<std::uint32_t>(w.sending.size() - w.sent));
        if (n == SSH_ERROR) {
            w.broken = true;
            return;
        }
        if (n <= 0) return;  // the window is full, or libssh would block: after the next poll
        w.sent += static_cast<std::size_t>(n);
    }
}

// Writes what is queued from the calling thread. libssh sends straight to the socket only once it
// has seen the socket writable since its last send, so that is looked at at once too, which also
// sends what it held back. True when nothing is left for the reader.
bool Client::Link::send_now(Wire& w) {
    if (w.broken) return false;
    write_queued(w);
    if (!w.broken && w.write_pending()) {
        if (ssh_event_dopoll(w.event.get(), 0) == SSH_ERROR) w.broken = true;
        if (!w.broken) write_queued(w);
    }
    // A write or the look may read too: what came is handed out now, as nothing else would wake
    // for it.
    deliver_all(w);
    // A reply begun and not yet whole is left to the reader, which times how long it stays so.
    return !w.broken && w.sent == w.sending.size() && !w.write_pending() && w.incoming.frames.buffered() == 0;
}

// One turn on the connection, never waiting: takes what has come, writes what is queued and hands
// out the replies. False once the connection is over or its stream broken; `want_out` then says
// whether libssh holds bytes back for the socket to take.
bool Client::Link::step(Wire& w, bool& want_out) {
    if (w.broken) return false;
    w.read_in();
    if (!w.broken) write_queued(w);
    deliver_all(w);
    w.check_ended();
    want_out = w.write_pending();
    return !w.broken;
}

// The shortcut: nobody reads the socket for itself, and few replies are due, so a waiter may read
// its own with no hand-off between threads.
bool Client::Link::may_read_for_itself(const Table& t) {
    return !t.reads_for_itself.has_value() && t.waiting.size() <= own_reads_up_to;
}

// Claims the socket, reads until the reply is in (or the wait must end), and hands it back.
void Client::Link::read_own_reply(Guarded<Table>::Locked& held, Slot& slot, const std::stop_token& give_up) {
    held->reads_for_itself = std::this_thread::get_id();
    bool want_out = false;
    held.unlocked([&] { want_out = read_until_answered(slot, give_up); });
    hand_back(*held, want_out);
}

// Takes turns on the wire for this requester, waiting on the socket between them, until its reply
// is in, the table ends, the client goes or the caller gives up. Whether libssh still holds bytes
// back for the socket comes back.
bool Client::Link::read_until_answered(Slot& slot, const std::stop_token& give_up) {
    bool want_out = false;
    int stalled_ms = -1;
    {
        const auto w = wire.lock();
        want_out = w->write_pending();
        stalled_ms = w->stall_wait_ms();
    }
    for (;;) {
        {
            const auto t = table.lock();
            if (slot.answered(*t) || t->ended || t->stop || give_up.stop_requested()) break;
        }
        wait_for(own_read_wake.get(), true, want_out, stalled_ms);
        bool alive = false;
        {
            const auto w = wire.lock();
            alive = step(*w, want_out);
            stalled_ms = w->stall_wait_ms();
        }
        if (!alive) {
            end_all();
            break;
        }
    }
    return want_out;
}

// The socket goes back. Another waiter may read on, so each looks again; else the reader watches it
// again within its blind spell, at once when bytes are still to go out or too many replies are
// due for a waiter to read them itself.
void Client::Link::hand_back(Table& t, bool want_out) {
    t.reads_for_itself.reset();
    for (auto& [id, other] : t.waiting) other->changed.notify_all();
    if (want_out || !t.outgoing.empty() || t.waiting.size() > own_reads_up_to) poke(reader_wake.get());
}

// The rule for a server gone silent: a wait given up ends without its reply silence_limit later,
// however much else the server answers meanwhile, and at once while no reply has come since a wait
// last ended so. Its id stays in the table: its reply, should it come, is no stranger's.
bool Client::Link::silence_ends(Table& t, Clock::time_point given_up_at) {
    if (t.silent_at != t.replies && Clock::now() < given_up_at + silence_limit) return false;
    t.silent_at = t.replies;
    return true;
}

// A caller gives up: its wait looks again, wherever it sleeps.
void Client::Link::wake_waiter(Slot& slot) {
    const auto t = table.lock();
    slot.changed.notify_all();
    if (t->reads_for_itself.has_value()) poke(own_read_wake.get());
}

Outcome Client::Pending::wait(const std::stop_token& give_up) {
    Link& link = *link_;
    Slot& slot = *slot_;
    // Made and dropped outside the lock: a callback running meanwhile takes the lock itself.
    auto wake = [&link, &slot] { link.wake_waiter(slot); };
    std::optional<std::stop_callback<decltype(wake)>> on_give_up;
    if (give_up.stop_possible()) on_give_up.emplace(give_up, wake);
    auto table = link.table.lock();
    std::optional<Clock::time_point> given_up_at;
    for (;;) {
        if (slot.answered(*table)) return slot.take(*table);
        if (table->ended) return std::nullopt;
        if (give_up.stop_requested() || table->stop) {
            if (!given_up_at) given_up_at = Clock::now();
            if (Link::silence_ends(*table, *given_up_at)) return std::nullopt;
            table.wait_until(slot.changed, *given_up_at + silence_limit);
        } else if (Link::may_read_for_itself(*table)) {
            link.read_own_reply(table, slot, give_up);
        } else {
            table.wait(slot.changed);
        }
    }
}

// While a requester reads for itself the socket is its own: the reader STANDS ASIDE, leaving what
// comes to that requester; it takes a turn only when poked (queued requests are still written) and
// looks again after its blind spell. Otherwise it WATCHES: a turn after each wake.
void Client::Link::run() {
    bool want_out = false;
    bool poked = true;
    int stalled_ms = -1;
    for (;;) {
        bool standing_aside = false;
        {
            const auto t = table.lock();
            if (t->stop || t->ended) break;
            standing_aside = t->reads_for_itself.has_value();
        }
        if (!standing_aside || poked) {
            const auto w = wire.lock();
            if (!step(*w, want_out)) break;
            stalled_ms = w->stall_wait_ms();
        }
        poked = wait_for(reader_wake.get(), !standing_aside, want_out,
                         standing_aside ? blind_spell_ms : stalled_ms);
    }
    end_all();
    auto t = table.lock();
    t->reader_done = true;
    reader_done_cv.notify_all();
}

base::Result<std::unique_ptr<Client>> Client::open(ssh::LoggedInSession session,
                                                   ssh::StartClock::time_point deadline) {
    ssh_session const s = session.get();
    // Non-blocking from here on, so that no step waits past the deadline (the wire keeps it so).
    ssh_set_blocking(s, 0);
    ssh::ChannelHandle channel(ssh_channel_new(s));
    if (!channel) return ssh::session_error(s, create_failed);
    const auto opened =
        ssh::finish_by(s, deadline, SSH_AGAIN, [&] { return ssh_channel_open_session(channel.get()); });
    if (!opened) return Error(create_failed, {ssh::late_step::channel});
    if (*opened != SSH_OK) return ssh::session_error(s, create_failed);
    const auto subsystem = ssh::finish_by(
        s, deadline, SSH_AGAIN, [&] { return ssh_channel_request_subsystem(channel.get(), "sftp"); });
    if (!subsystem) return Error(create_failed, {ssh::late_step::subsystem});
    if (*subsystem != SSH_OK) return ssh::session_error(s, create_failed);

    if (const base::Status written = write_init(s, channel.get(), deadline); !written) return written.error();
    const auto version = read_version(s, channel.get(), deadline);
    if (!version) return version.error();
    if (version->version != wanted_version) {
        return Error(create_failed, {"the server speaks SFTP version " + std::to_string(version->version)});
    }

    platform::UniqueFd reader_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    platform::UniqueFd own_read_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!reader_wake || !own_read_wake) return Error(create_failed, {platform::last_os_error_text()});
    auto link = std::make_unique<Link>(std::move(session), std::move(channel), std::move(reader_wake),
                                       std::move(own_read_wake));
    // Before any thread can take the wire. A link that cannot be set up serves no request.
    {
        const auto w = link->wire.lock();
        if (!w->set_up()) w->broken = true;
    }
    auto reader = base::start_thread([raw = link.get()] { raw->run(); });
    if (!reader) return std::move(reader).error().wrap(create_failed);
    link->reader = std::move(reader).value();
    return std::unique_ptr<Client>(new Client(std::move(link), std::move(version).value().extensions));
}

Client::Client(std::unique_ptr<Link> link, std::vector<std::pair<std::string, std::string>> extensions)
    : extensions_(std::move(extensions)), link_(std::move(link)) {}

bool Client::offers(std::string_view name, std::string_view data) const {
    return std::any_of(extensions_.begin(), extensions_.end(), [&](const auto& extension) {
        return extension.first == name && extension.second == data;
    });
}

Client::~Client() = default;

Client::Pending Client::enqueue(std::uint32_t id, std::vector<std::uint8_t> bytes) {
    Link& link = *link_;
    auto slot = std::make_shared<Slot>();
    bool few = false;
    {
        auto t = link.table.lock();
        if (t->ended) {
            slot->answer(*t, std::nullopt);
            return Pending(&link, std::move(slot));
        }
        t->waiting.emplace(id, slot);
        t->outgoing.push_back(std::move(bytes));
        few = t->waiting.size() <= own_reads_up_to;
    }
    // Written at once from this thread when the wire is free; else, or when not all of it went
    // out, the reader sees to it.
    bool left = true;
    if (few) {
        if (auto w = link.wire.try_lock()) left = !link.send_now(**w);
    }
    if (left) poke(link.reader_wake.get());
    return Pending(&link, std::move(slot));
}

void Client::close() {
    link_->end_all();
    poke(link_->reader_wake.get());  // the reader stops too
}

}  // namespace sftp
