/*
 * The meeting point of a terminal connection and its worker thread: input and resizes go one way,
 * output, end of session and error text the other. A push queues its item under the lock and then
 * signals an eventfd, which the worker can poll beside its socket before it pops. Releasing both
 * sending ends also shuts down a socket lent during set-up, so a blocked step returns. When the
 * worker finishes, release_receiver refuses later pushes and answers the input still queued.
 */
#include "ssh/session_link.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/os_error.hpp"

namespace ssh {

base::Result<std::unique_ptr<Inbox>> Inbox::create() {
    platform::UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd) return base::Error("Failed to connect to SSH server", {platform::last_os_error_text()});
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<Inbox>(new Inbox(std::move(fd)));
}

void InputBlock::answer(base::Status written) {
    // The callback is taken out before it runs, so a second answer, even from inside the callback,
    // finds nothing to call.
    if (auto call = std::exchange(done, nullptr)) call(std::move(written));
}

Inbox::Sent Inbox::push_input(InputBlock& block) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (!input_open_) return Sent::no_sender;
        if (!receiver_open_) return Sent::receiver_gone;
        // Moved only after both checks, under the same lock release_receiver takes, so a block is
        // either refused here or later popped or answered there.
        input_.push_back(std::move(block));
    }
    wake();
    return Sent::queued;
}

Inbox::Sent Inbox::push_resize(PtySize size) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (!resize_open_) return Sent::no_sender;
        if (!receiver_open_) return Sent::receiver_gone;
        resizes_.push_back(size);
    }
    wake();
    return Sent::queued;
}

void Inbox::end_input() {
    {
        std::lock_guard<std::mutex> l(mutex_);
        input_open_ = false;
        cut_watched_socket();
    }
    wake();
}

void Inbox::end_resize() {
    {
        std::lock_guard<std::mutex> l(mutex_);
        resize_open_ = false;
        cut_watched_socket();
    }
    wake();
}

// Under mutex_: the worker cannot close the socket meanwhile, so the descriptor is still its own.
void Inbox::cut_watched_socket() {
    // Releasing one end is not enough: the other may still be in use. Shutdown wakes a blocked
    // call but leaves the descriptor open for its owner to close.
    if (!input_open_ && !resize_open_ && watched_socket_ >= 0) ::shutdown(watched_socket_, SHUT_RDWR);
}

bool Inbox::watch_socket(int fd) {
    std::lock_guard<std::mutex> l(mutex_);
    // Test and store share one lock with end_input and end_resize, so the last release either sees
    // this descriptor or is seen here.
    if (!input_open_ && !resize_open_) return false;
    watched_socket_ = fd;
    return true;
}

void Inbox::unwatch_socket() {
    std::lock_guard<std::mutex> l(mutex_);
    watched_socket_ = -1;
}

std::optional<InputBlock> Inbox::pop_input() {
    std::lock_guard<std::mutex> l(mutex_);
    if (input_.empty()) return std::nullopt;
    InputBlock block = std::move(input_.front());
    input_.pop_front();
    return block;
}

std::optional<PtySize> Inbox::pop_resize() {
    std::lock_guard<std::mutex> l(mutex_);
    if (resizes_.empty()) return std::nullopt;
    const PtySize size = resizes_.front();
    resizes_.pop_front();
    return size;
}

bool Inbox::both_ended() {
    std::lock_guard<std::mutex> l(mutex_);
    return !input_open_ && !resize_open_;
}

void Inbox::release_receiver() {
    std::deque<InputBlock> unsent;
    {
        std::lock_guard<std::mutex> l(mutex_);
        receiver_open_ = false;
        unsent.swap(input_);
        resizes_.clear();
    }
    // Run on a local queue after unlocking, since a callback that came back into the inbox would
    // deadlock on the mutex.
    for (auto& block : unsent) block.answer(base::Error(send_failed_text));
}

SocketLoan::SocketLoan(Inbox* inbox, int fd) {
    if (inbox == nullptr) return;
    if (inbox->watch_socket(fd)) {
        inbox_ = inbox;
    } else {
        // inbox_ stays null, so the destructor does not take back a socket that was not lent.
        refused_ = true;
    }
}

SocketLoan::~SocketLoan() {
    if (inbox_ != nullptr) inbox_->unwatch_socket();
}

void Inbox::wake() {
    const std::uint64_t one = 1;
    // A full counter already wakes the worker; nothing else can fail here.
    [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
}

// One read resets the counter, so several pushes may show up as a single wake-up; the worker has
// to pop until the queues are empty. The descriptor is non-blocking, so reading with nothing
// pending returns at once.
void Inbox::clear_wake() {
    std::uint64_t count;
    [[maybe_unused]] const auto n = ::read(wake_.get(), &count, sizeof count);
}

void Inbox::wait_wake() {
    pollfd fd{wake_.get(), POLLIN, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    clear_wake();
}

void OutputBuffer::append(std::string_view bytes) {
    std::lock_guard<std::mutex> l(mutex_);
    bytes_.append(bytes);
}

std::size_t OutputBuffer::size() {
    std::lock_guard<std::mutex> l(mutex_);
    return bytes_.size();
}

std::size_t OutputBuffer::room() {
    std::lock_guard<std::mutex> l(mutex_);
    // append does not enforce the limit, so the size can pass it; without the test the unsigned
    // subtraction would wrap to a huge room.
    return bytes_.size() >= max_bytes ? 0 : max_bytes - bytes_.size();
}

std::pair<std::string, bool> OutputBuffer::take() {
    std::lock_guard<std::mutex> l(mutex_);
    // Bytes and flag are read under one lock: if the flag is set, the bytes include all that was
    // appended before the end was marked.
    return {std::exchange(bytes_, std::string()), ended_};
}

void OutputBuffer::set_ended() {
    std::lock_guard<std::mutex> l(mutex_);
    ended_ = true;
}

bool OutputBuffer::ended() {
    std::lock_guard<std::mutex> l(mutex_);
    return ended_;
}

void SessionError::set(std::string text) {
    std::lock_guard<std::mutex> l(mutex_);
    text_ = std::move(text);
}

std::optional<std::string> SessionError::get() {
    std::lock_guard<std::mutex> l(mutex_);
    return text_;
}

}  // namespace ssh
