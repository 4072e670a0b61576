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
constexpr int version_wait_ms = 60'000;
constexpr std::size_t read_piece = 64 * 1024;
// The receive window we keep open: above the 2 MiB of replies that a transfer's 64 requests of
// 32 KiB can have under way, so it is never what holds a download back on a slow round trip.
// libssh on its own opens 64,000 bytes and tops up to 1.28 MB.
constexpr std::uint32_t receive_window = 4 * 1024 * 1024;
// How long a reader asked to stop may take before its socket is shut down under it.
constexpr auto wind_down = std::chrono::seconds(2);

// The server's first packet, read before the reader starts (the session still blocks then).
bridge::Result<std::uint32_t> read_version(ssh_session session, ssh_channel channel) {
    FrameReader frames;
    std::vector<std::uint8_t> buffer(read_piece);
    for (;;) {
        if (auto packet = frames.next()) {
            const auto parsed = parse_packet(*packet);
            if (!parsed || !std::holds_alternative<VersionReply>(*parsed)) {
                return Error(create_failed, {"the server's first message is not a version"});
            }
            return std::get<VersionReply>(*parsed).version;
        }
        if (frames.broken()) return Error(create_failed, {"the server's first message is not a version"});
        const int n = ssh_channel_read_timeout(channel, buffer.data(),
                                               static_cast<std::uint32_t>(buffer.size()), 0, version_wait_ms);
        if (n == SSH_ERROR) return ssh::session_error(session, create_failed);
        if (n <= 0) return Error(create_failed, {"the server sent no version"});
        frames.append(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
}

using Clock = std::chrono::steady_clock;

}  // namespace

// One request's reply, once it has come; guarded by the link's mutex.
struct Client::Slot {
    const Clock::time_point sent = Clock::now();
    bool answered = false;
    Outcome outcome;
    std::condition_variable changed;  // answered, the link ended or closed, or the wait given up
};

// What the reader thread and the requesting threads share. The libssh session and channel are the
// reader's alone once it runs; the rest is guarded by `mutex`.
struct Client::Link {
    Link(ssh::LoggedInSession s, ssh::ChannelHandle c, platform::UniqueFd w)
        : session(std::move(s)), channel(std::move(c)), wake(std::move(w)), socket(session.socket_fd()) {}

    ~Link() {
        {
            std::lock_guard<std::mutex> l(mutex);
            stop = true;
        }
        poke();
        if (reader.joinable()) {
            std::unique_lock<std::mutex> l(mutex);
            if (!reader_done_cv.wait_for(l, wind_down, [this] { return reader_done; })) {
                l.unlock();
                ::shutdown(socket, SHUT_RDWR);
            }
        }
        if (reader.joinable()) reader.join();
        end_all();
    }

    void poke() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake.get(), &one, sizeof one);
    }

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
    }

    void deliver(const std::vector<std::uint8_t>& bytes) {
        auto parsed = parse_packet(bytes);
        std::uint32_t id = 0;
        Outcome outcome;
        if (parsed && std::holds_alternative<Reply>(*parsed)) {
            auto& reply = std::get<Reply>(*parsed);
            id = reply.id;
            outcome = std::move(reply.body);
        } else if (!parsed && bytes.size() >= 5 && bytes[0] >= packet::status) {
            // Unreadable, but its id still says which request it fails.
            id = (std::uint32_t{bytes[1]} << 24) | (std::uint32_t{bytes[2]} << 16) |
                 (std::uint32_t{bytes[3]} << 8) | bytes[4];
        } else {
            return;
        }
        std::lock_guard<std::mutex> l(mutex);
        const auto it = waiting.find(id);
        if (it == waiting.end()) return;  // nobody asked (a wrong id), or nobody waits any more: dropped
        Slot& slot = *it->second;
        slot.answered = true;
        slot.outcome = std::move(outcome);
        slot.changed.notify_all();
        waiting.erase(it);
        last_reply = Clock::now();
        ++replies;
    }

    void run();

    ssh::LoggedInSession session;
    ssh::ChannelHandle channel;  // after the session: freed before it
    platform::UniqueFd wake;
    int socket;
    std::thread reader;

    std::mutex mutex;
    std::condition_variable reader_done_cv;
    std::deque<std::vector<std::uint8_t>> outgoing;
    std::map<std::uint32_t, std::shared_ptr<Slot>> waiting;
    bool gone = false;
    bool stop = false;
    bool reader_done = false;
    bool closed = false;
    // When the last reply came, how many have come, and how many had come when a given-up wait
    // last ended in silence: while that is still the count, the server has stayed silent.
    Clock::time_point last_reply{};
    std::uint64_t replies = 0;
    std::optional<std::uint64_t> silent_at;
};

Outcome Client::Pending::wait(const std::stop_token& give_up) {
    Link& link = *link_;
    Slot& slot = *slot_;
    // Made and dropped outside the lock: a callback running meanwhile takes the lock itself.
    auto wake = [&link, &slot] {
        std::lock_guard<std::mutex> l(link.mutex);
        slot.changed.notify_all();
    };
    std::optional<std::stop_callback<decltype(wake)>> on_give_up;
    if (give_up.stop_possible()) on_give_up.emplace(give_up, wake);
    std::unique_lock<std::mutex> l(link.mutex);
    for (;;) {
        if (slot.answered) return std::move(slot.outcome);
        if (link.gone) return std::nullopt;
        if (!link.closed && !give_up.stop_requested()) {
            slot.changed.wait(l);
            continue;
        }
        const auto quiet_until = std::max(link.last_reply, slot.sent) + silence_limit;
        if (link.silent_at == link.replies || Clock::now() >= quiet_until) {
            link.silent_at = link.replies;
            // Left in `waiting` otherwise: a reply that still comes counts as the server's word.
            if (link.closed) link.end_all_locked();
            return std::nullopt;
        }
        slot.changed.wait_until(l, quiet_until);
    }
}

void Client::Link::run() {
    ssh_session const s = session.get();
    ssh_channel const ch = channel.get();
    ssh_set_blocking(s, 0);
    const ssh::EventHandle event(ssh_event_new());
    const bool session_polled = event && ssh_event_add_session(event.get(), s) == SSH_OK;
    const bool wake_polled = session_polled && ssh_event_add_fd(
                                                   event.get(), wake.get(), POLLIN,
                                                   [](socket_t fd, int, void*) {
                                                       std::uint64_t count = 0;
                                                       [[maybe_unused]] const auto n =
                                                           ::read(fd, &count, sizeof count);
                                                       return 0;
                                                   },
                                                   nullptr) == SSH_OK;

    // Channel data is taken wherever libssh reads it (inside a write, too), so none is left in its
    // buffer while the reader sleeps in poll. Standard error is dropped.
    struct Incoming {
        FrameReader frames;
        std::uint64_t since_top_up = 0;  // bytes taken since the window was last opened wide
    } incoming;
    FrameReader& frames = incoming.frames;
    ssh_channel_callbacks_struct callbacks{};
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = &incoming;
    callbacks.channel_data_function = [](ssh_session, ssh_channel, void* data, std::uint32_t len,
                                         int is_stderr, void* userdata) {
        auto* in = static_cast<Incoming*>(userdata);
        in->since_top_up += len;
        if (is_stderr == 0) in->frames.append(std::span(static_cast<const std::uint8_t*>(data), len));
        return static_cast<int>(len);
    };
    const bool callbacks_set = ssh_set_channel_callbacks(ch, &callbacks) == SSH_OK;
    // libssh widens the window to what a read asks for; the callback takes all data, so the read
    // itself finds nothing and only sends the window adjustment. Never touched: not resident.
    const std::unique_ptr<std::uint8_t[]> unread(new std::uint8_t[receive_window]);
    const auto top_up = [&] {
        incoming.since_top_up = 0;
        return ssh_channel_read_timeout(ch, unread.get(), receive_window, 0, 0) != SSH_ERROR;
    };

    std::vector<std::uint8_t> sending;
    std::size_t sent = 0;
    bool alive = wake_polled && callbacks_set && top_up();
    while (alive) {
        {
            std::lock_guard<std::mutex> l(mutex);
            if (stop) break;
        }
        // First, since the top-up may read packets: replies, which are handed out below, and
        // window adjustments, which the writes below then use.
        if (incoming.since_top_up >= receive_window / 2 && !top_up()) break;
        // Requests go out in the order they were queued, as far as the channel's window lets them.
        for (;;) {
            if (sent == sending.size()) {
                std::lock_guard<std::mutex> l(mutex);
                if (outgoing.empty()) break;
                sending = std::move(outgoing.front());
                outgoing.pop_front();
                sent = 0;
            }
            const int n = ssh_channel_write(ch, sending.data() + sent,
                                            static_cast<std::uint32_t>(sending.size() - sent));
            if (n == SSH_ERROR) {
                alive = false;
                break;
            }
            if (n <= 0) break;  // the window is full, or libssh would block: after the next poll
            sent += static_cast<std::size_t>(n);
        }
        while (auto packet = frames.next()) deliver(*packet);
        if (frames.broken() || ssh_channel_is_closed(ch) != 0 || ssh_channel_is_eof(ch) != 0 ||
            (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
            alive = false;
        }
        if (!alive) break;
        if (ssh_event_dopoll(event.get(), -1) == SSH_ERROR) alive = false;
    }
    // libssh keeps pointers to the event and the callbacks: take them back before they go.
    if (callbacks_set) ssh_remove_channel_callbacks(ch, &callbacks);
    if (wake_polled) ssh_event_remove_fd(event.get(), wake.get());
    if (session_polled) ssh_event_remove_session(event.get(), s);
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

    const auto init = encode_init(wanted_version);
    if (ssh_channel_write(channel.get(), init.data(), static_cast<std::uint32_t>(init.size())) !=
        static_cast<int>(init.size())) {
        return ssh::session_error(s, create_failed);
    }
    const auto version = read_version(s, channel.get());
    if (!version) return version.error();
    if (*version != wanted_version) {
        return Error(create_failed, {"the server speaks SFTP version " + std::to_string(*version)});
    }

    platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Error(create_failed, {platform::last_os_error_text()});
    auto link = std::make_unique<Link>(std::move(session), std::move(channel), std::move(wake));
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
    auto slot = std::make_shared<Slot>();
    std::lock_guard<std::mutex> l(link_->mutex);
    if (link_->gone) {
        slot->answered = true;  // with nothing
    } else {
        link_->waiting.emplace(id, slot);
        link_->outgoing.push_back(std::move(bytes));
        link_->poke();
    }
    return Pending(link_.get(), std::move(slot));
}

void Client::close() {
    std::lock_guard<std::mutex> l(link_->mutex);
    link_->closed = true;
    for (auto& [id, slot] : link_->waiting) slot->changed.notify_all();
}

}  // namespace sftp
