/*
 * Carries calls in and answers out over one stream socket. One thread waits in poll() on the
 * socket and an eventfd, gathers bytes until whole frames are there and hands each call to the
 * callback together with the outbox. An answer is written straight from the sending thread if the
 * socket takes it, otherwise the rest is queued for the channel's thread, which the eventfd wakes.
 * The outbox's mutex guards the queue, the closed flag and the writes, so frames do not
 * interleave. Destruction closes the outbox first, which ends the thread, and then joins it.
 */
#include "shell/page_channel.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

#include "bridge/answer.hpp"
#include "platform/os_error.hpp"
#include "platform/wipe.hpp"
#include "shell/page_channel_frame.hpp"

namespace shell {

namespace {

constexpr std::size_t read_piece = 256 * 1024;

void poke(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

// Appends as std::string does, but a buffer left behind for a larger one is wiped first: the
// calls carry secrets.
void append_wiping(std::string& to, const char* bytes, std::size_t n) {
    // Growing by hand keeps std::string from freeing the old buffer unwiped. Doubling keeps
    // repeated appends cheap: with capacity 100, size 90 and 20 more bytes, the new buffer
    // reserves max(110, 200) = 200.
    if (to.size() + n > to.capacity()) {
        std::string larger;
        larger.reserve(std::max(to.size() + n, 2 * to.capacity()));
        larger.append(to);
        platform::wipe_text(to);
        to = std::move(larger);
    }
    to.append(bytes, n);
}

}  // namespace

PageChannel::Outbox::Outbox(platform::UniqueFd socket, platform::UniqueFd wake)
    : socket_(std::move(socket)), wake_(std::move(wake)) {}

void PageChannel::Outbox::send(std::uint32_t id, std::string text) {
    // The head's length field has 32 bits; a longer text would be cut in the cast below and put
    // the stream out of step.
    if (text.size() > std::numeric_limits<std::uint32_t>::max())
        text = bridge::Answer::fail("internal error: the answer is too large to send").envelope();
    Frame frame;
    page_channel::write_head({id, static_cast<std::uint32_t>(text.size())}, frame.head);
    frame.body = std::move(text);
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    // Behind frames already queued, or what the socket did not take now: the channel's thread
    // sends it when the socket takes more.
    if (!queued_.empty()) {
        // Writing now would overtake the queued frames or land inside a half-sent one. No poke is
        // needed: the frame that made the queue non-empty has already given one.
        queued_.push_back(std::move(frame));
        return;
    }
    if (write_some(frame)) return;
    queued_.push_back(std::move(frame));
    // The thread may be sitting in poll() without asking for POLLOUT; waking it makes serve() look
    // at has_queued() again.
    poke(wake_.get());
}

// Resumes at frame.sent, which counts head and body as one run: with 11 bytes sent, the 8 of the
// head are skipped and the body goes on from its byte 3.
bool PageChannel::Outbox::write_some(Frame& frame) {
    for (;;) {
        iovec parts[2];
        std::size_t count = 0;
        if (frame.sent < sizeof frame.head)
            parts[count++] = {frame.head + frame.sent, sizeof frame.head - frame.sent};
        const std::size_t body_sent = frame.sent > sizeof frame.head ? frame.sent - sizeof frame.head : 0;
        if (body_sent < frame.body.size())
            parts[count++] = {frame.body.data() + body_sent, frame.body.size() - body_sent};
        if (count == 0) return true;
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, and
        // MSG_DONTWAIT keeps the caller from blocking while it holds the mutex.
        const ssize_t n = ::sendmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            frame.sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // The page's end is gone: nothing sent from here on arrives.
        closed_ = true;
        // `frame` may be an element of this queue, so it must not be touched after the clear.
        queued_.clear();
        return true;
    }
}

void PageChannel::Outbox::flush() {
    const std::lock_guard lock(mutex_);
    while (!queued_.empty() && write_some(queued_.front())) {
        // write_some() empties the queue itself when the socket has failed, and pop_front() on an
        // empty deque is undefined.
        if (!queued_.empty()) queued_.pop_front();
    }
}

bool PageChannel::Outbox::has_queued() {
    const std::lock_guard lock(mutex_);
    return !queued_.empty();
}

void PageChannel::Outbox::close() {
    {
        const std::lock_guard lock(mutex_);
        // Set before the poke below, so that the woken thread finds the flag when it takes the
        // lock.
        closed_ = true;
        queued_.clear();
    }
    ::shutdown(socket_.get(), SHUT_RDWR);
    poke(wake_.get());
}

base::Result<std::unique_ptr<PageChannel>> PageChannel::start(platform::UniqueFd socket, OnCall on_call,
                                                              OnDocument on_document) {
    platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return base::Error("Failed to open the page channel", {platform::last_os_error_text()});
    auto outbox = std::make_shared<Outbox>(std::move(socket), std::move(wake));
    std::unique_ptr<PageChannel> channel(
        new PageChannel(std::move(outbox), std::move(on_call), std::move(on_document)));
    // run() does not use thread_, so the thread may already be running before its handle is
    // stored. The raw pointer holds because the destructor joins the thread before the members go.
    auto thread = base::start_thread([raw = channel.get()] { raw->run(); });
    if (!thread) return std::move(thread).error().wrap("Failed to open the page channel");
    channel->thread_ = std::move(thread).value();
    return channel;
}

PageChannel::PageChannel(std::shared_ptr<Outbox> outbox, OnCall on_call, OnDocument on_document)
    : outbox_(std::move(outbox)), on_call_(std::move(on_call)), on_document_(std::move(on_document)) {}

PageChannel::~PageChannel() {
    outbox_->close();
    thread_.join();
}

void PageChannel::run() {
    serve();
    // Whatever ended it, answers still queued or to come are dropped, and the extension sees the
    // socket close.
    outbox_->close();
}

void PageChannel::serve() {
    Outbox& out = *outbox_;
    const std::unique_ptr<char[]> piece(new char[read_piece]);
    std::string incoming;
    std::size_t start = 0;  // where the next frame begins in `incoming`
    for (;;) {
        // Built anew on each turn: POLLOUT is asked for only while frames wait, since a writable
        // socket would otherwise make poll() return at once, over and over.
        pollfd watched[2] = {
            {out.socket_.get(), static_cast<short>(POLLIN | (out.has_queued() ? POLLOUT : 0)), 0},
            {out.wake_.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            // Reading resets the eventfd's counter, without which poll() would report it again on
            // every turn. Several pokes may collapse into one wake-up.
            [[maybe_unused]] const auto n = ::read(out.wake_.get(), &count, sizeof count);
            const std::lock_guard lock(out.mutex_);
            if (out.closed_) return;
        }
        if ((watched[0].revents & POLLOUT) != 0) out.flush();
        // A hang-up or an error goes on to recv() as well, which yields the bytes still in the
        // socket before it reports the end.
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;

        const ssize_t n = ::recv(out.socket_.get(), piece.get(), read_piece, MSG_DONTWAIT);
        if (n == 0) return;  // the web process has gone
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return;
        }
        append_wiping(incoming, piece.get(), static_cast<std::size_t>(n));
        platform::wipe_bytes(piece.get(), static_cast<std::size_t>(n));
        for (;;) {
            const auto head = page_channel::read_head(std::string_view(incoming).substr(start));
            if (head && head->length > page_channel::max_call_bytes) {
                // No call of the page's: the channel ends rather than gather it. The extension then
                // answers what waits and leaves the page to the script messages.
                return;
            }
            // The subtraction cannot wrap, as a head means that at least head_bytes lie beyond
            // `start`. With 20 bytes there and a length of 16, 12 < 16 and the loop waits for
            // more.
            if (!head || incoming.size() - start - page_channel::head_bytes < head->length) break;
            const std::size_t body = start + page_channel::head_bytes;
            if (head->id == page_channel::new_document_id) {
                if (on_document_) on_document_();
                start = body + head->length;
                continue;
            }
            // An exception leaving the thread's function would end the program; caught here, it
            // becomes the failed answer to this one call and the next frame is served.
            try {
                on_call_(head->id, incoming.substr(body, head->length), outbox_);
            } catch (const std::exception& e) {
                out.send(head->id,
                         bridge::Answer::fail(std::string("internal error: ") + e.what()).envelope());
            }
            start = body + head->length;
        }
        // What was handed on is wiped: each call went as a copy, which the bridge wipes.
        if (start == incoming.size()) {
            platform::wipe_bytes(incoming.data(), incoming.size());
            incoming.clear();
            start = 0;
        } else if (start > read_piece) {
            // erase() moves the remainder down, so finished frames in front are dropped only once
            // they exceed read_piece; until then `start` merely steps over them.
            const std::size_t had = incoming.size();
            incoming.erase(0, start);
            platform::wipe_bytes(incoming.data() + incoming.size(), had - incoming.size());
            start = 0;
        }
    }
}

}  // namespace shell
