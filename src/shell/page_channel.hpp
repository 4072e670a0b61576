#pragma once

// The program's end of the page channel: a socket to the program's extension in WebKit's web
// process, which hands the page's calls over and its answers back. A call of the page and its
// answer then cost one socket write each way, where WebKit's script messages cost each round trip
// two IPC messages, their serialisation and four thread wake-ups across both processes, and put
// every answer through the window's thread. No GTK here.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/task_runtime.hpp"
#include "platform/unique_fd.hpp"

namespace shell {

class PageChannel {
public:
    // Where the answers go; shared with every answer still to come, so it outlives the channel
    // (answers sent after the channel's end are dropped).
    class Outbox {
    public:
        explicit Outbox(platform::UniqueFd socket, platform::UniqueFd wake);
        // Sends the envelope text answering call `id`, from any thread, without waiting for the
        // peer: what the socket does not take at once is queued for the channel's thread.
        void send(std::uint32_t id, std::string text);

    private:
        friend class PageChannel;
        struct Frame {
            char head[8];
            std::string body;
            std::size_t sent = 0;  // of head and body together
        };
        // Writes what the socket takes of `frame`, under mutex_; true once it is all written or
        // can never be.
        bool write_some(Frame& frame);
        void flush();
        bool has_queued();
        void close();

        platform::UniqueFd socket_;
        platform::UniqueFd wake_;  // the channel's thread: frames queued, or stop
        std::mutex mutex_;
        std::deque<Frame> queued_;
        bool closed_ = false;
    };

    // Told each call in the order it came: its id, its message and where its answer goes. Runs on
    // the channel's thread and must not wait.
    using OnCall = std::function<void(std::uint32_t id, std::string message, const std::shared_ptr<Outbox>&)>;
    // Told, in order with the calls, that a new document has begun in the main frame. Runs on the
    // channel's thread and must not wait.
    using OnDocument = std::function<void()>;

    // Takes one end of a connected stream socket and starts the channel's thread.
    static base::Result<std::unique_ptr<PageChannel>> start(platform::UniqueFd socket, OnCall on_call,
                                                            OnDocument on_document);

    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;
    // Stops the thread and joins it; answers still to come are dropped.
    ~PageChannel();

    const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

private:
    PageChannel(std::shared_ptr<Outbox> outbox, OnCall on_call, OnDocument on_document);
    void run();
    void serve();

    std::shared_ptr<Outbox> outbox_;
    OnCall on_call_;
    OnDocument on_document_;
    base::OwnedThread thread_;
};

}  // namespace shell
