#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/task_runtime.hpp"
#include "platform/pty.hpp"

namespace local_shell {

inline constexpr const char* shell_term = "xterm-256color";
inline constexpr platform::PtySize initial_size{24, 80, 0, 0};
// One read hands over at most this many bytes of raw output.
inline constexpr std::size_t max_read_bytes = 8192;
// What input answers when its shell was closed before the bytes could be written.
inline constexpr const char* not_found_text = "Local shell not found";

// One shell of this machine on a pseudo-terminal of its own, with a writer thread that writes its
// input in the order given. No call waits for the shell. Callers keep one call at a time, as the
// commands do under the shell map's lock (like an SshConnection's): release_if_finished takes what
// the other calls use.
class LocalShell {
public:
    // Starts $SHELL (or the login shell) with TERM=xterm-256color on an 80x24 pseudo-terminal.
    // Fails with "Failed to create PTY", "Failed to spawn shell" or "Failed to get writer" (no
    // writer thread), the cause beneath.
    static base::Result<std::unique_ptr<LocalShell>> create();

    LocalShell(const LocalShell&) = delete;
    LocalShell& operator=(const LocalShell&) = delete;
    // Input still queued answers "Local shell not found". Then waits for the writer thread, hangs
    // the shell up and reaps it, killing one that outlives its hang-up by a moment.
    ~LocalShell();

    // Queues one block of input; the writer thread tells `done` once all of it was written, or why
    // it was not. Never waits. An ended shell takes the bytes and drops them: `done` is told at once.
    void write(std::string bytes, base::InputDone done);
    // The waiting output, read until max_read_bytes or until nothing more waits, as UTF-8 text; a
    // character cut at the end is held back for the next read. Empty when nothing is waiting or
    // the output has ended. Never waits.
    base::Result<std::string> read();
    // The kernel keeps 16 bits per field: larger values wrap. An ended shell takes the size and
    // drops it.
    base::Status resize_pty(std::uint32_t cols, std::uint32_t rows);

    // Once the shell has exited (it is reaped here if it has) and a read has seen its output end,
    // hands over the pseudo-terminal, the writer thread and the child process, as a shell to let go
    // of outside every lock; this one then answers as the ended terminal (no output, input and sizes
    // taken and dropped). Input still queued reaches no program and is told success. Null while the
    // shell or its output goes on.
    std::unique_ptr<LocalShell> release_if_finished();

    // The shell's process id; -1 once it has been released.
    pid_t pid() const;

private:
    struct Running;
    explicit LocalShell(std::unique_ptr<Running> running);

    std::unique_ptr<Running> running_;  // null once released
};

}  // namespace local_shell
