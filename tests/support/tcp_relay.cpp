/*
 * Relays TCP connections between loopback sockets on one background thread that sleeps in poll.
 * The control calls only set flags under the mutex, and those that need a prompt answer write to
 * an eventfd to wake the loop. Each round applies the flags, flushes held bytes, drops finished
 * paths, polls, forwards what is readable and takes at most one new connection. The paths and
 * their held bytes belong to the thread alone, so it touches them without the mutex.
 */
#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// Writes everything; false when the peer has gone.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would by default kill the process. send may take only part, hence the loop.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One relayed connection: the client's socket and the server's, and what each direction still
// has to do.
struct Path {
    int client = -1;
    int server = -1;
    bool client_done = false;  // the client sent its end (or went)
    bool server_done = false;
    std::string held;  // the server's bytes, while they are held back

    ~Path() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
    // Held bytes keep a path alive after both ends are done, since they are still owed to the
    // client.
    bool over() const { return client_done && server_done && held.empty(); }
};

}  // namespace

int listen_on_loopback(std::uint16_t* port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 makes the kernel choose; getsockname then overwrites addr with the real port, which
    // *port gets in host byte order.
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

int connect_to_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

TcpRelay::TcpRelay(std::uint16_t server_port, bool hold_server_bytes)
    : server_port_(server_port), holding_(hold_server_bytes) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::runtime_error("the relay cannot listen");
    listener_ = listen_on_loopback(&port_);
    // Started last, because run() uses both descriptors from its first round.
    thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    {
        std::lock_guard<std::mutex> l(mutex_);
        stopping_ = true;
    }
    // The thread sits in poll without a timeout and would not notice the flag unwoken; the
    // descriptors it polls are closed only after the join.
    poke();
    thread_.join();
    ::close(listener_);
    ::close(wake_);
}

// Adds one to the eventfd, which makes it readable and ends the poll. Callers set their flag
// first, so the woken round sees it.
void TcpRelay::poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
}

void TcpRelay::release() {
    {
        std::lock_guard<std::mutex> l(mutex_);
        holding_ = false;
        budget_.reset();  // a budget still set would hold again at the next byte
    }
    poke();
}

void TcpRelay::hold_after(std::uint64_t bytes) {
    std::lock_guard<std::mutex> l(mutex_);
    // With 0 bytes there is nothing to count down, so holding starts here; pass() checks holding_
    // before the budget.
    holding_ = bytes == 0;
    budget_ = bytes;
}

bool TcpRelay::holding() {
    std::lock_guard<std::mutex> l(mutex_);
    return holding_;
}

std::size_t TcpRelay::pass(std::size_t size) {
    std::lock_guard<std::mutex> l(mutex_);
    if (holding_) return 0;
    if (!budget_) return size;
    // With a budget of 10, a read of 4 passes whole and leaves 6; a read of 8 then passes 6,
    // starts the hold and leaves 2 for the caller to keep.
    const auto passed = static_cast<std::size_t>(std::min<std::uint64_t>(size, *budget_));
    *budget_ -= passed;
    if (*budget_ == 0) {
        budget_.reset();
        holding_ = true;
    }
    return passed;
}

void TcpRelay::cut() {
    {
        std::lock_guard<std::mutex> l(mutex_);
        cut_ = true;
    }
    poke();
}

int TcpRelay::accepted() {
    std::lock_guard<std::mutex> l(mutex_);
    return accepted_;
}

int TcpRelay::ended() {
    std::lock_guard<std::mutex> l(mutex_);
    return ended_;
}

void TcpRelay::run() {
    std::vector<std::unique_ptr<Path>> paths;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        bool holding = false;
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (stopping_) return;
            holding = holding_;
            // Paths cleared here count as ended; the flag works once, so later connections are
            // relayed as usual.
            if (cut_) {
                cut_ = false;
                ended_ += static_cast<int>(paths.size());
                paths.clear();
            }
        }
        // Held bytes go on once released; a client that has gone takes nothing.
        for (auto& p : paths) {
            if (holding || p->held.empty()) continue;
            (void)send_all(p->client, p->held.data(), p->held.size());
            p->held.clear();
            // The server's end was put off while bytes were held; it may reach the client only
            // after them.
            if (p->server_done) ::shutdown(p->client, SHUT_WR);
        }
        for (auto it = paths.begin(); it != paths.end();) {
            if ((*it)->over()) {
                it = paths.erase(it);
                std::lock_guard<std::mutex> l(mutex_);
                ++ended_;
            } else {
                ++it;
            }
        }

        std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
        for (auto& p : paths) {
            fds.push_back({p->client, static_cast<short>(p->client_done ? 0 : POLLIN), 0});
            fds.push_back({p->server, static_cast<short>(p->server_done ? 0 : POLLIN), 0});
        }
        // A failed poll, for instance one interrupted by a signal, just starts a new round.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) {
            std::uint64_t count;
            // Resets the counter to zero, or the next poll would return at once; several pokes
            // merge into one wake-up.
            [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count);
        }
        // Each path's two descriptors follow the two fixed ones, in the order of `paths`.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            Path& p = *paths[i];
            if (fds[2 + 2 * i].revents != 0 && !p.client_done) {
                const ssize_t n = ::recv(p.client, buffer.data(), buffer.size(), 0);
                // Skipping the server's side for this round loses nothing: poll reports unread
                // data again.
                if (n > 0 && send_all(p.server, buffer.data(), static_cast<std::size_t>(n))) continue;
                p.client_done = true;
                ::shutdown(p.server, SHUT_WR);
            }
            if (fds[3 + 2 * i].revents != 0 && !p.server_done) {
                const ssize_t n = ::recv(p.server, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    const auto size = static_cast<std::size_t>(n);
                    // Behind bytes still held (a release may come between the flush above and
                    // this read), they wait their turn: the stream must not be reordered.
                    const std::size_t passed = p.held.empty() ? pass(size) : 0;
                    if (passed > 0 && !send_all(p.client, buffer.data(), passed)) {
                        p.client_done = true;
                        ::shutdown(p.server, SHUT_WR);
                    } else {
                        p.held.append(buffer.data() + passed, size - passed);
                    }
                    continue;
                }
                p.server_done = true;
                if (p.held.empty()) ::shutdown(p.client, SHUT_WR);
            }
        }
        // Taken after the loop above, whose indices into fds hold only for the paths that were
        // polled.
        if (fds[1].revents != 0) {
            auto path = std::make_unique<Path>();
            path->client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            path->server = connect_to_loopback(server_port_);
            // Path's destructor closes whichever socket did open; the attempt is not counted as
            // accepted.
            if (path->client < 0 || path->server < 0) continue;
            paths.push_back(std::move(path));
            std::lock_guard<std::mutex> l(mutex_);
            ++accepted_;
        }
    }
}

}  // namespace testsupport
