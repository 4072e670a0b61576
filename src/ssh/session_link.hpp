#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/task_runtime.hpp"
#include "platform/unique_fd.hpp"

// What a terminal connection shares with its worker thread. Each piece has its own small lock,
// held only to copy, append, take or set; nothing here is held across a wait.
namespace ssh {

struct PtySize {
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
};

// What a queued block of input that could not be written is answered.
inline constexpr const char* send_failed_text = "Failed to send data: channel closed";

struct InputBlock {
    std::string bytes;
    base::InputDone done;  // may be empty: nobody to tell

    // Calls `done` once, if there is one to call.
    void answer(base::Status written);
};

// The input queue and the resize queue, sending ends with the connection, receiving end with the
// worker. Every push wakes the worker through one eventfd that it polls beside its socket.
class Inbox {
public:
    enum class Sent { queued, no_sender, receiver_gone };

    // Fails when the eventfd cannot be made.
    static base::Result<std::unique_ptr<Inbox>> create();

    // `block` is taken only when it is queued; a refused block stays with the caller to answer.
    Sent push_input(InputBlock& block);
    Sent push_resize(PtySize size);
    // Releases one sending end; the worker still gets what is queued.
    void end_input();
    void end_resize();

    // Receiving side (the worker).
    std::optional<InputBlock> pop_input();
    std::optional<PtySize> pop_resize();
    // Both sending ends are released: whatever is still queued is no longer wanted.
    bool both_ended();
    // The worker has finished: later pushes fail, and the blocks still queued are answered
    // send_failed_text (outside the lock).
    void release_receiver();

    // While the worker sets the session up (connect, key exchange, login, shell) it lends its
    // socket here; once both sending ends are released the socket is shut down, which cuts a
    // step that waits for the server short. False when both ends are already released: the
    // worker is to stop. The worker takes it back before it closes the socket.
    bool watch_socket(int fd);
    void unwatch_socket();

    int wake_fd() const { return wake_.get(); }
    void wake();
    void clear_wake();
    // Waits for the next wake-up (a push, an end, or room made in the output) and clears it.
    void wait_wake();

private:
    explicit Inbox(platform::UniqueFd wake) : wake_(std::move(wake)) {}
    void cut_watched_socket();

    std::mutex mutex_;
    std::deque<InputBlock> input_;
    std::deque<PtySize> resizes_;
    bool input_open_ = true;
    bool resize_open_ = true;
    bool receiver_open_ = true;
    int watched_socket_ = -1;
    platform::UniqueFd wake_;
};

// Lends a socket to an inbox (Inbox::watch_socket) for as long as it lives; declare it after the
// socket's owner, so that it is taken back before the socket closes. No inbox lends nothing.
class SocketLoan {
public:
    SocketLoan(Inbox* inbox, int fd);
    SocketLoan(const SocketLoan&) = delete;
    SocketLoan& operator=(const SocketLoan&) = delete;
    ~SocketLoan();
    // Both queues had already ended: the worker is to stop.
    bool refused() const { return refused_; }

private:
    Inbox* inbox_ = nullptr;
    bool refused_ = false;
};

// Bytes from the server's terminal channel, and whether the session has ended.
class OutputBuffer {
public:
    // Beyond this the worker stops reading the channel, so the SSH window holds the server back.
    static constexpr std::size_t max_bytes = 8 * 1024 * 1024;

    void append(std::string_view bytes);
    std::size_t size();
    std::size_t room();
    // Everything buffered, and whether the session had ended when it was taken. Taking a full
    // buffer is what lets a held-back worker go on: the caller wakes it.
    std::pair<std::string, bool> take();
    void set_ended();
    bool ended();

private:
    std::mutex mutex_;
    std::string bytes_;
    bool ended_ = false;
};

// The chain text of a failed set-up, from the worker to the waiting connect.
class SessionError {
public:
    void set(std::string text);
    std::optional<std::string> get();

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
};

}  // namespace ssh
