#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/error.hpp"
#include "sftp/sftp_packets.hpp"
#include "ssh/ssh_login.hpp"

namespace sftp {

// What one request gets back: the server's reply, or nothing when the connection has gone or the
// reply could not be read.
using Outcome = std::optional<ReplyBody>;

// The SFTP channel of one logged-in connection. Its reply reader, a thread of its own, is the only
// code that touches the libssh session from then on: it writes the queued requests, hands each
// reply to the request that waits for it, and keeps the connection serviced (the server's
// keepalives are answered) while nothing else happens. Requests may come from any thread, and
// several may be in flight at once.
class Client {
public:
    // Opens a session channel with the subsystem "sftp", agrees version 3 and starts the reader.
    // Fails with "Failed to create SFTP client" over the cause.
    static bridge::Result<std::unique_ptr<Client>> open(ssh::LoggedInSession session);

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Stops the reader and joins it; a reader stuck on the connection is cut loose by shutting the
    // socket down. Requests still waiting get nothing.
    ~Client();

    // Queues one request of `type`; `fill` adds its fields after the id.
    template <class Fill>
    std::future<Outcome> request(std::uint8_t type, Fill&& fill) {
        const std::uint32_t id = next_id_.fetch_add(1);
        RequestWriter writer(type, id);
        std::forward<Fill>(fill)(writer);
        return enqueue(id, std::move(writer).finish());
    }

    struct Link;

private:
    explicit Client(std::unique_ptr<Link> link);
    std::future<Outcome> enqueue(std::uint32_t id, std::vector<std::uint8_t> bytes);

    std::atomic<std::uint32_t> next_id_{1};
    std::unique_ptr<Link> link_;
};

}  // namespace sftp
