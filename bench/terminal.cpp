#include "terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto give_up_after = std::chrono::minutes(10);

bridge::Json must(testsupport::Harness& h, const char* name, bridge::Json args) {
    const auto answer = h.call(name, std::move(args), std::chrono::minutes(10));
    if (!answer.ok) throw std::runtime_error(std::string(name) + " failed: " + answer.failure);
    return answer.value;
}

// Reads until `marker` has been seen; the shell builds it from arithmetic, so the echoed command
// line never holds it.
void read_until(Terminal& t, const std::string& marker, std::optional<std::chrono::milliseconds> pause) {
    const auto deadline = Clock::now() + give_up_after;
    std::string tail;
    for (;;) {
        tail += t.read();
        if (tail.find(marker) != std::string::npos) return;
        if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
        if (Clock::now() > deadline) throw std::runtime_error("no marker " + marker + " from the terminal");
        if (pause) std::this_thread::sleep_for(*pause);
    }
}

int next_marker = 1000;

// The line that prints marker n+1, and that marker.
std::pair<std::string, std::string> marker_line() {
    const int n = next_marker++;
    return {"echo M$((" + std::to_string(n) + "+1))Z\r", "M" + std::to_string(n + 1) + "Z"};
}

}  // namespace

TavroTerminal::TavroTerminal(testsupport::Harness& h, std::string id, bool ssh)
    : h_(h), id_(std::move(id)), ssh_(ssh) {}

TavroTerminal::~TavroTerminal() {
    if (ssh_) {
        (void)h_.call("close_ssh_connection", {{"connectionId", std::stoull(id_)}});
    } else {
        (void)h_.call("close_local_shell", {{"connectionId", id_}});
    }
}

void TavroTerminal::send(const std::string& keys) {
    must(h_, ssh_ ? "send_ssh_command" : "send_local_command", {{"connectionId", id_}, {"command", keys}});
}

std::string TavroTerminal::read() {
    return must(h_, ssh_ ? "read_ssh_output" : "read_local_output", {{"connectionId", id_}})
        .get<std::string>();
}

PtyTerminal::PtyTerminal() {
    const char* shell = std::getenv("SHELL");
    const std::string program = shell != nullptr && *shell != '\0' ? shell : "/bin/sh";
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    child_ = ::fork();
    if (child_ == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master_);
        if (slave > 2) ::close(slave);
        ::setenv("TERM", "xterm-256color", 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(slave);
    if (child_ < 0) throw std::runtime_error("fork");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyTerminal::~PtyTerminal() {
    ::close(master_);
    ::kill(child_, SIGHUP);
    int status = 0;
    ::waitpid(child_, &status, 0);
}

void PtyTerminal::send(const std::string& keys) {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
        throw std::runtime_error("cannot write to the pseudo-terminal");
    }
}

std::string PtyTerminal::read() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return {};
    const ssize_t n = ::read(master_, buffer_.data(), buffer_.size());
    if (n < 0) throw std::runtime_error("the shell on the pseudo-terminal has gone");
    return std::string(buffer_.data(), static_cast<std::size_t>(n));
}

double time_command(Terminal& t, const std::string& command, std::optional<std::chrono::milliseconds> pause) {
    const auto [line, marker] = marker_line();
    const auto start = Clock::now();
    t.send(command + "; " + line);
    read_until(t, marker, pause);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void settle(Terminal& t) {
    const auto [line, marker] = marker_line();
    t.send(line);
    read_until(t, marker, std::nullopt);
}

}  // namespace bench
