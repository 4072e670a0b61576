#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/task_runtime.hpp"
#include "platform/utf8.hpp"
#include "ssh/session_link.hpp"
#include "ssh/ssh_config.hpp"

namespace ssh {

// One interactive SSH terminal. A worker thread of its own runs the SSH session; the connection
// reaches it only through the input and resize queues and the shared output buffer, so none of
// these calls waits for the network.
class SshConnection {
public:
    // Starts the worker and waits (checking every 100 ms, a little over 3 s at most) for the remote
    // shell's first output. Fails with the chain text of the worker's error, or with
    // "Connection timeout: no response from server". A failed connect has stopped its worker
    // before anything more is sent: cut short, it only winds down, and is joined here, or moved
    // into *winding_down for a caller that must join it later (outside its locks). The config goes
    // to the worker, whose login is the last to hold its secrets.
    static base::Result<std::unique_ptr<SshConnection>> connect(SshConfig config,
                                                                base::OwnedThread* winding_down = nullptr);

    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;
    // Closes the connection and waits for its worker to end, which it does at once.
    ~SshConnection();

    // Queues one block of keystrokes. `done`, if given, is told once all of it was written to the
    // channel, or "Failed to send data: channel closed" when it cannot be: the write fails, the
    // session ends or close() runs first. A block refused at once ("No active SSH channel" after
    // close(), "Failed to send data: channel closed" once the session is over) is not queued:
    // the refusal is returned and `done` is never called.
    base::Status write(std::string_view bytes, base::InputDone done = {});
    // Everything the server sent since the last read, as UTF-8 text; a character cut at the end is
    // held back for the next read. "Session ended" once the session is over and nothing is left.
    base::Result<std::string> read();
    // Queues a window change; does nothing after close().
    base::Status resize_pty(std::uint32_t cols, std::uint32_t rows);
    // Ends both queues, and with them the session. Never fails; a second call does nothing.
    void close() noexcept;

private:
    SshConnection(std::shared_ptr<Inbox> inbox, std::shared_ptr<OutputBuffer> output,
                  base::OwnedThread worker)
        : inbox_(std::move(inbox)), output_(std::move(output)), worker_(std::move(worker)) {}

    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<OutputBuffer> output_;
    std::mutex utf8_mutex_;
    platform::Utf8Stream utf8_;  // guarded by utf8_mutex_
    base::OwnedThread worker_;
};

}  // namespace ssh
