#pragma once

#include "bridge/error.hpp"
#include "ssh/session_link.hpp"
#include "ssh/ssh_config.hpp"

namespace ssh {

// What the worker thread of a terminal connection runs: connect, check the host key,
// authenticate, open a shell on an 80x24 xterm-256color terminal, then pump keystrokes, window
// changes and output until the server ends the session, input cannot be written, or both queues
// have ended. Each block of input is answered once all of it is written; on any end, the block
// being written and those still queued are answered "Failed to send data: channel closed". A
// failed set-up step fails with its message over its cause; the pump only ends, and then the
// receiving end is released and the output marked ended.
bridge::Status run_ssh_session(const SshConfig& config, Inbox& inbox, OutputBuffer& output);

}  // namespace ssh
