#pragma once

#include "base/error.hpp"
#include "ssh/session_link.hpp"
#include "ssh/ssh_config.hpp"

namespace ssh {

// What the worker thread of a terminal connection runs: connect, check the host key,
// authenticate, open a shell on an 80x24 xterm-256color terminal, then pump keystrokes, window
// changes and output until the server ends the session, its transport is gone, input cannot be
// written, or both queues have ended; the set-up is cut short once both queues end. Each block of
// input is answered once all of it is written; on any end, the block being written and those
// still queued are answered "Failed to send data: channel closed". A failed set-up step fails with
// its message over its cause. After a pump it returns only once libssh's channel and session are
// freed, the receiving end released and every byte taken in handed to `output` (waiting for reads
// to make room, unless both queues end); marking the output ended is the caller's last step. The
// config's secrets go once the login is over.
base::Status run_ssh_session(SshConfig config, Inbox& inbox, OutputBuffer& output);

}  // namespace ssh
