#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "sftp/sftp_packets.hpp"
#include "ssh/ssh_login.hpp"

namespace sftp {

// What one request gets back: the server's reply, or nothing when the connection has gone, the
// reply could not be read, or nobody waits for it any more.
using Outcome = std::optional<ReplyBody>;

// A request has no time limit of its own. Once the transfer it belongs to is cancelled, its reply
// is waited for this long more, whatever else the server answers meanwhile.
inline constexpr auto silence_limit = std::chrono::seconds(2);

// A reply that stops part-way for this long, with nothing more coming, has been cut short, and the
// stream cannot be followed any further. A minute, not less: a download is mid-reply most of the
// time, and a network that stalls that long and recovers (TCP's retransmits back off that far)
// must not cost the user the session.
inline constexpr auto frame_stall_limit = std::chrono::seconds(60);

// The largest VERSION taken. Real ones, with every extension a server announces, are a few
// hundred bytes.
inline constexpr std::size_t max_version_bytes = 16 * 1024;

// The SFTP channel of one logged-in connection. Requests may come from any thread, and several may
// be in flight at once. While few are under way, a requesting thread writes its request and reads
// its reply itself (one thread at a time works the libssh session); otherwise its reply reader, a
// thread of its own, writes the queued requests and hands each reply to the request that waits
// for it. The reader also keeps the connection serviced (the server's keepalives are answered)
// while nothing else happens.
class Client {
public:
    // Opens a session channel with the subsystem "sftp", agrees version 3 and starts the reader,
    // all by `deadline`: the rest of the start's time, since a real server answers at once but may
    // first mount the user's home (autofs, NFS). Fails with "Failed to create SFTP client" over the
    // cause, which names the step that timed out.
    static base::Result<std::unique_ptr<Client>> open(ssh::LoggedInSession session,
                                                      ssh::StartClock::time_point deadline);

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Stops the reader and joins it; a reader stuck on the connection is cut loose by shutting the
    // socket down. Requests still waiting get nothing.
    ~Client();

    struct Link;
    struct Slot;

    // A request on its way; its reply is waited for once, and may also be left unwaited for.
    class Pending {
    public:
        Pending(Pending&&) noexcept = default;
        Pending& operator=(Pending&&) noexcept = default;

        // The reply, or nothing. Once `give_up` is asked to stop, the wait ends silence_limit
        // later without the reply, and at once while the server has sent no reply since such an
        // end. A closed client, a connection that has gone or a stream that breaks the protocol
        // ends every wait at once.
        Outcome wait(const std::stop_token& give_up = {});

    private:
        friend class Client;
        Pending(Link* link, std::shared_ptr<Slot> slot) : link_(link), slot_(std::move(slot)) {}

        Link* link_;
        std::shared_ptr<Slot> slot_;
    };

    // Queues one request of `type`; `fill` adds its fields after the id.
    template <class Fill>
    Pending request(std::uint8_t type, Fill&& fill) {
        const std::uint32_t id = next_id_.fetch_add(1);
        RequestWriter writer(type, id);
        std::forward<Fill>(fill)(writer);
        return enqueue(id, std::move(writer).finish());
    }

    // Whether the server announced the extension `name` with `data` in its VERSION.
    bool offers(std::string_view name, std::string_view data) const;

    // The session has been closed: every wait ends at once with nothing, whatever the server still
    // sends, and later requests get nothing without being sent.
    void close();

private:
    Client(std::unique_ptr<Link> link, std::vector<std::pair<std::string, std::string>> extensions);
    Pending enqueue(std::uint32_t id, std::vector<std::uint8_t> bytes);

    const std::vector<std::pair<std::string, std::string>> extensions_;
    std::atomic<std::uint32_t> next_id_{1};
    std::unique_ptr<Link> link_;
};

}  // namespace sftp
