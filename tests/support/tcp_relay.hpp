#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace testsupport {

// A listening socket on 127.0.0.1 at a port the kernel picks (in *port); throws when it cannot.
int listen_on_loopback(std::uint16_t* port, int backlog = 16);
// A socket connected to 127.0.0.1:port, or -1.
int connect_to_loopback(std::uint16_t port);

// A TCP relay of the test's own on 127.0.0.1, in front of a server on 127.0.0.1: it forwards each
// connection it accepts both ways on one thread of its own. It can hold back what the server sends
// until released, and it can cut every path at once, as a lost network does.
class TcpRelay {
public:
    explicit TcpRelay(std::uint16_t server_port, bool hold_server_bytes = false);
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;
    // Cuts every path and joins the relay's thread.
    ~TcpRelay();

    std::uint16_t port() const { return port_; }
    // What the server sent and the relay held back goes on to the client, and from now on at once.
    void release();
    // From now on, once `bytes` more of the server's bytes have gone on, holds back the rest, as a
    // network that stalls part-way does; holding() tells when it has come to that.
    void hold_after(std::uint64_t bytes);
    bool holding();
    // Closes both sides of every connection; the client sees its server go.
    void cut();
    // How many connections were accepted, and how many of them have ended on both sides.
    int accepted();
    int ended();

private:
    void run();
    void poke();
    // How many of `size` server bytes may go on now; the rest is held.
    std::size_t pass(std::size_t size);

    int listener_ = -1;
    int wake_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t server_port_;
    std::mutex mutex_;
    bool holding_;
    std::optional<std::uint64_t> budget_;
    bool cut_ = false;
    bool stopping_ = false;
    int accepted_ = 0;
    int ended_ = 0;
    std::thread thread_;
};

}  // namespace testsupport
