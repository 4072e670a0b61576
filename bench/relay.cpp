/*
 * Accepts loopback connections, opens one to the target port for each, and copies bytes both ways
 * after a fixed delay. The accept thread builds a Pair per connection; its two Lanes each run a
 * reader and a writer thread joined by a queue of time-stamped pieces. The end of a stream travels
 * through the queue as an empty piece, so it is delayed like data and one direction can close
 * while the other goes on. Pairs live until the relay is destroyed, which shuts the sockets down
 * to wake blocked threads before joining them.
 */
#include "relay.hpp"

#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <string>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Without this, a small piece could wait for the acknowledgement of an earlier one, adding to the
// delay being set.
void no_delay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer an error return; otherwise SIGPIPE could end the whole
        // process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One direction: a reader stamps what it receives with the time it is due, a writer sends it then.
class Lane {
public:
    // The threads start in the body, when the mutex, condition variable and queue already exist.
    Lane(int from, int to, std::chrono::microseconds delay) : from_(from), to_(to), delay_(delay) {
        reader_ = std::thread([this] { read_loop(); });
        writer_ = std::thread([this] { write_loop(); });
    }
    // Joining blocks until both loops end, so the owner must shut the sockets down first.
    ~Lane() {
        reader_.join();
        writer_.join();
    }

private:
    struct Piece {
        Clock::time_point due;
        std::string bytes;  // empty: the end of the stream
    };

    void push(Piece piece) {
        std::lock_guard<std::mutex> l(mutex_);
        queue_.push_back(std::move(piece));
        cv_.notify_one();
    }

    void read_loop() {
        std::string buffer(256 * 1024, '\0');
        for (;;) {
            const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            // The delay is constant, so due times never go backwards and a plain queue keeps them
            // in order. With 10 ms, pieces arriving at 0 and 3 ms leave at 10 and 13 ms.
            push({Clock::now() + delay_, buffer.substr(0, static_cast<std::size_t>(n))});
        }
        push({Clock::now() + delay_, {}});
    }

    void write_loop() {
        bool writable = true;
        for (;;) {
            Piece piece;
            {
                std::unique_lock<std::mutex> l(mutex_);
                cv_.wait(l, [this] { return !queue_.empty(); });
                piece = std::move(queue_.front());
                queue_.pop_front();
            }
            // Sleeping outside the lock lets the reader go on queueing, with arrival times that
            // stay true.
            std::this_thread::sleep_until(piece.due);
            if (piece.bytes.empty()) break;
            if (writable && !write_all(to_, piece.bytes.data(), piece.bytes.size())) {
                // The loop still takes and drops pieces from here on, until the reader's empty
                // piece ends it.
                writable = false;
                ::shutdown(from_, SHUT_RD);  // the far side is gone: stop reading this side too
            }
        }
        ::shutdown(to_, SHUT_WR);
    }

    int from_;
    int to_;
    std::chrono::microseconds delay_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Piece> queue_;
    std::thread reader_;
    std::thread writer_;
};

}  // namespace

struct DelayRelay::Pair {
    Pair(int client_fd, int server_fd, std::chrono::microseconds delay)
        : client(client_fd),
          server(server_fd),
          up(std::make_unique<Lane>(client_fd, server_fd, delay)),
          down(std::make_unique<Lane>(server_fd, client_fd, delay)) {}
    ~Pair() {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        // The lanes are joined before the descriptors are closed; a closed number could be reused
        // while a thread still works on it.
        up.reset();
        down.reset();
        ::close(client);
        ::close(server);
    }
    int client;
    int server;
    std::unique_ptr<Lane> up;
    std::unique_ptr<Lane> down;
};

DelayRelay::DelayRelay(std::uint16_t target_port, std::chrono::microseconds one_way)
    : target_port_(target_port), one_way_(one_way) {
    listener_ = testsupport::listen_on_loopback(&port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

DelayRelay::~DelayRelay() {
    {
        std::lock_guard<std::mutex> l(mutex_);
        // Set before the listener is shut down, so a connection accepted in the meantime is
        // dropped instead of added.
        stopping_ = true;
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard<std::mutex> l(mutex_);
    pairs_.clear();
}

void DelayRelay::accept_loop() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Shutting down the listener makes accept4 fail, which is how this thread ends.
        if (client < 0) return;
        const int server = testsupport::connect_to_loopback(target_port_);
        if (server < 0) {
            ::close(client);
            continue;
        }
        no_delay(client);
        no_delay(server);
        std::lock_guard<std::mutex> l(mutex_);
        if (stopping_) {
            ::close(client);
            ::close(server);
            return;
        }
        pairs_.push_back(std::make_unique<Pair>(client, server, one_way_));
    }
}

}  // namespace bench
