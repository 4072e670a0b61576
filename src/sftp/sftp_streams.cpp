/*
 * Moves file bytes over an open SFTP handle while keeping up to `window` requests unanswered, so a
 * transfer does not wait a full round trip for each chunk. Both directions run the same loop: fill
 * the window, wait for the oldest reply, judge it, go round again. The first failure fixes how the
 * run ended and stops new requests, but the replies still due are waited for before returning.
 * Neither direction opens or closes the handle; that stays with the caller.
 */
#include "sftp/sftp_streams.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <stop_token>
#include <vector>

namespace sftp {

namespace {

struct InFlight {
    std::uint64_t offset;
    std::uint32_t length;
    Client::Pending reply;
};

}  // namespace

// The sink must place data by its offset, since a gap is asked for behind requests already flying.
// With chunks of 100 and a window of 3, a reply of 60 bytes at 0 makes the sink see offsets 0,
// 100, 200, then 60.
ReadRun read_stream(Client& client, const std::string& handle, std::size_t window,
                    const std::function<bool(std::uint64_t offset, std::string_view data)>& sink) {
    std::deque<InFlight> flying;
    // What a short reply left unread, asked for again before anything further on.
    std::deque<std::pair<std::uint64_t, std::uint32_t>> gaps;
    std::uint64_t next = 0;
    std::uint64_t eof_at = std::numeric_limits<std::uint64_t>::max();
    ReadRun run;
    bool stopped = false;
    const auto ask = [&](std::uint64_t offset, std::uint32_t length) {
        flying.push_back({offset, length, client.request(packet::read, [&](RequestWriter& w) {
                              w.str(handle).u64(offset).u32(length);
                          })});
    };
    for (;;) {
        while (!stopped && flying.size() < window) {
            if (!gaps.empty()) {
                ask(gaps.front().first, gaps.front().second);
                gaps.pop_front();
            } else if (next < eof_at) {
                ask(next, chunk_bytes);
                next += chunk_bytes;
            } else {
                break;
            }
        }
        if (flying.empty()) break;
        InFlight front = std::move(flying.front());
        flying.pop_front();
        const Outcome outcome = front.reply.wait();
        if (stopped) continue;
        const auto* data = outcome ? std::get_if<DataReply>(&*outcome) : nullptr;
        const auto* status = outcome ? std::get_if<StatusReply>(&*outcome) : nullptr;
        if (status != nullptr && status->code == status_eof) {
            // Several requests can run past the end, and the lowest refused offset is the size. In
            // a file of 250 with chunks of 100, the read at 200 brings 50, then 250 and 300 both
            // report the end: 250 wins.
            eof_at = std::min(eof_at, front.offset);
            continue;
        }
        // An empty reply would leave the same gap to be asked for forever, and one longer than
        // asked would wrap the subtraction for the gap below.
        if (data == nullptr || data->data.empty() || data->data.size() > front.length) {
            run.end = ReadRun::End::remote_failed;
            stopped = true;
            continue;
        }
        if (!sink(front.offset, data->data)) {
            run.end = ReadRun::End::sink_failed;
            stopped = true;
            continue;
        }
        const auto got = static_cast<std::uint32_t>(data->data.size());
        if (got < front.length) gaps.emplace_back(front.offset + got, front.length - got);
    }
    if (!stopped) run.size = eof_at;
    return run;
}

WriteRun write_stream(Client& client, const std::string& handle, std::uint64_t size, std::size_t window,
                      const std::function<bool(std::uint64_t offset, std::span<char> into)>& source,
                      const WriteHooks& hooks) {
    const CancelSignal* const cancel = hooks.cancel;
    std::deque<InFlight> flying;
    // Refilled for every chunk, which relies on the request having taken the bytes before it
    // returns.
    std::vector<char> chunk(chunk_bytes);
    std::uint64_t next = 0;
    WriteRun run;
    bool stopped = false;
    // A cancel also ends the waits for replies that do not come.
    const std::stop_token give_up = cancel != nullptr ? cancel->token() : std::stop_token();
    for (;;) {
        while (!stopped && flying.size() < window && next < size) {
            if (cancel != nullptr && cancel->cancelled()) {
                run.end = WriteRun::End::cancelled;
                stopped = true;
                break;
            }
            // The minimum is taken in 64 bits, before narrowing, so a large remainder is not cut
            // off.
            const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk_bytes, size - next));
            const std::span<char> piece(chunk.data(), length);
            if (!source(next, piece)) {
                run.end = WriteRun::End::source_failed;
                stopped = true;
                break;
            }
            const std::string_view bytes(piece.data(), piece.size());
            flying.push_back({next, length, client.request(packet::write, [&](RequestWriter& w) {
                                  w.str(handle).u64(next).str(bytes);
                              })});
            next += length;
            // Runs before the last replies are awaited, and not at all for an empty file.
            if (next == size && hooks.last_sent) hooks.last_sent();
        }
        if (flying.empty()) break;
        InFlight front = std::move(flying.front());
        flying.pop_front();
        const Outcome outcome = front.reply.wait(give_up);
        if (stopped) continue;
        // No answer after a cancel means the wait was given up, not that the server failed.
        if (!outcome && cancel != nullptr && cancel->cancelled()) {
            run.end = WriteRun::End::cancelled;
            stopped = true;
            continue;
        }
        const auto* status = outcome ? std::get_if<StatusReply>(&*outcome) : nullptr;
        if (status == nullptr || status->code != status_ok) {
            run.end = WriteRun::End::remote_failed;
            stopped = true;
            continue;
        }
        // Replies are taken in the order sent, so this counts an unbroken run from the start of
        // the file.
        run.written += front.length;
        if (hooks.taken) hooks.taken(run.written);
    }
    return run;
}

}  // namespace sftp
