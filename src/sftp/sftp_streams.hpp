#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "sftp/sftp_client.hpp"
#include "sftp/sftp_session.hpp"

// Whole-file reads and writes through an open remote handle, keeping up to `window` requests of at
// most chunk_bytes in flight. Replies are taken in the order the requests went out.
namespace sftp {

inline constexpr std::size_t chunk_bytes = 32 * 1024;
inline constexpr std::size_t transfer_window = 64;

struct ReadRun {
    enum class End { eof, remote_failed, sink_failed };
    End end = End::eof;
    std::uint64_t size = 0;  // where the file ended, once End::eof
};

// Reads from offset 0 to the server's end of file. `sink` gets each piece of data at its offset
// (pieces may come out of order after a short read); false from it stops the read.
ReadRun read_stream(Client& client, const std::string& handle, std::size_t window,
                    const std::function<bool(std::uint64_t offset, std::string_view data)>& sink);

struct WriteRun {
    enum class End { done, remote_failed, source_failed, cancelled };
    End end = End::done;
    std::uint64_t written = 0;  // bytes the server has taken, counted in chunk order
};

// What a write run asks and tells along the way; each part may be left empty.
struct WriteHooks {
    // Read before each chunk is sent.
    const CancelSignal* cancel = nullptr;
    // Told the bytes written so far after each chunk's reply, in chunk order.
    std::function<void(std::uint64_t written)> taken;
    // Called once the last chunk has been queued, before its replies are waited for, so that the
    // next request (the CLOSE) need not wait a round trip behind them; not when the run stops early.
    std::function<void()> last_sent;
};

// Writes `size` bytes. `source` fills each chunk before it is sent (false: it could not). The
// first failure or a cancel stops the sending; the replies already due are still waited for, after
// a cancel only while the server answers (a reply that does not come then counts as cancelled).
WriteRun write_stream(Client& client, const std::string& handle, std::uint64_t size, std::size_t window,
                      const std::function<bool(std::uint64_t offset, std::span<char> into)>& source,
                      const WriteHooks& hooks = {});

}  // namespace sftp
