/*
 * Starts child programs and either waits for a clean exit or keeps pipes to their standard input
 * and output. Both ways go through spawn, which throws when the program cannot be started. A Piped
 * object owns one child and two pipe ends; finish closes the ends, reaps the child and sets all
 * three to -1, so the destructor does nothing after an earlier finish.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {

namespace {

// A negative `in` or `out` puts /dev/null on that stream. The copies made by dup2 do not carry
// close-on-exec, so they survive into the program while the O_CLOEXEC originals vanish.
pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (in < 0) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out < 0) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv.front());
    return pid;
}

}  // namespace

void run_quietly(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv, -1, -1);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv.front() + " failed (status " + std::to_string(status) + ")");
    }
}

Piped::Piped(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    // Were the child to inherit in[1], it would hold its own input open and never see it end when
    // finish closes in_.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The child's ends are closed here right after the start; with out[1] still open in this
    // process, read would never meet the end of the output.
    pid_ = spawn(argv, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::fcntl(out_, F_SETPIPE_SZ, 1024 * 1024);
}

Piped::~Piped() {
    finish(std::chrono::milliseconds(2000));
}

void Piped::write(const std::string& bytes) {
    std::size_t done = 0;
    // A pipe can take fewer bytes than offered, so each turn goes on from `done`.
    while (done < bytes.size()) {
        const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("the program's input is closed");
        done += static_cast<std::size_t>(n);
    }
}

std::string Piped::read(std::chrono::milliseconds wait) {
    pollfd p{out_, POLLIN, 0};
    // A timeout and a poll error both come back as an empty string, just as the end of the output
    // does.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    const ssize_t n = ::read(out_, buffer_.data(), buffer_.size());
    return std::string(buffer_.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

void Piped::finish(std::chrono::milliseconds grace) {
    if (pid_ < 0) return;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    bool output_ended = false;
    // WNOHANG gives 0 while the child still runs, so the loop ends once it is reaped.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, &status, 0);
            break;
        }
        // Drain, so a program blocked writing its output can see its input close.
        pollfd p{out_, POLLIN, 0};
        // The 20 ms poll is also the loop's pause. After the end of the output poll would return
        // at once, so the sleep below takes its place.
        if (!output_ended && ::poll(&p, 1, 20) > 0) {
            char sink[65536];
            output_ended = ::read(out_, sink, sizeof sink) <= 0;
        } else if (output_ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ::close(out_);
    out_ = -1;
    pid_ = -1;
}

}  // namespace bench
