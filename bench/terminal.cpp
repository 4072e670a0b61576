/*
 * Drives interactive shells through the Terminal interface and times commands typed into them.
 * time_command and settle type a line that makes the shell print a fresh marker, then read_until
 * keeps reading until it comes back. TavroTerminal goes through harness calls and decodes the
 * answers with text_answer, adding up the time this takes so that time_command can subtract it.
 * PtyTerminal forks a shell on a pseudo-terminal and reads the master side itself.
 */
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

// Turns a failed answer into an exception that carries the call's name and the failure text.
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
        // Keeping the last marker.size() characters is enough to find a marker cut in two, such as
        // "M10" then "01Z", while the search stays short however much output passes.
        if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
        if (Clock::now() > deadline) throw std::runtime_error("no marker " + marker + " from the terminal");
        if (pause) std::this_thread::sleep_for(*pause);
    }
}

// Appends code point `cp` as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // The top bits go in the lead byte and six more in each following one: U+00E9 gives 0xC0 |
        // 3 = C3, then 0x80 | 0x29 = A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads the four hex digits starting at `at`, in either case; the caller makes sure that they are
// digits.
std::uint32_t hex4(std::string_view s, std::size_t at) {
    if (s.size() < at + 4) throw std::runtime_error("cut \\u escape in an answer");
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = s[i];
        // Digits sort below letters in ASCII, and | 0x20 turns 'A' to 'F' into lower case: 'E'
        // becomes 'e', then 4 + 10 = 14.
        v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

// Shared by all terminals, so a late marker from an earlier command never matches a newer wait.
// Nothing guards it, so callers stay on one thread.
int next_marker = 1000;

// The line that prints marker n+1, and that marker.
std::pair<std::string, std::string> marker_line() {
    const int n = next_marker++;
    // With n = 1000 the typed text is M$((1000+1))Z and the shell prints M1001Z. The carriage
    // return acts as the Enter key.
    return {"echo M$((" + std::to_string(n) + "+1))Z\r", "M" + std::to_string(n + 1) + "Z"};
}

}  // namespace

TavroTerminal::TavroTerminal(testsupport::Harness& h, std::string id, bool ssh)
    : h_(h), id_(std::move(id)), ssh_(ssh) {}

TavroTerminal::~TavroTerminal() {
    // The SSH call takes the id as a number, the local one as a string. A failed answer is
    // dropped, as a destructor has no one to report it to.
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
    const std::string envelope = h_.call_text(ssh_ ? "read_ssh_output" : "read_local_output",
                                              {{"connectionId", id_}}, std::chrono::minutes(10));
    // The clock starts once the envelope is here, so reading_ holds the decoding alone and the
    // call itself stays in the measured time.
    const auto start = Clock::now();
    std::string text = text_answer(envelope);
    reading_ += Clock::now() - start;
    return text;
}

std::string text_answer(std::string_view envelope) {
    constexpr std::string_view head = R"({"ok":true,"value":")";
    // The fast path needs exactly this opening, byte for byte. Other envelopes go through the full
    // parser just to word the exception.
    if (!envelope.starts_with(head) || !envelope.ends_with("\"}")) {
        const auto answer = testsupport::read_envelope(std::string(envelope));
        throw std::runtime_error("not a text answer: " + (answer.ok ? answer.value.dump() : answer.failure));
    }
    // The 2 is the closing quote and brace: a 24-byte envelope around "ab" leaves 24 - 20 - 2 = 2
    // bytes.
    const std::string_view body = envelope.substr(head.size(), envelope.size() - head.size() - 2);
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        const std::size_t escape = body.find('\\', i);
        // Plain text between escapes is copied in one go. For a\nb, "a" is appended, the escape
        // adds a line feed, and i = 3 carries on at "b".
        out.append(body.substr(i, escape == std::string_view::npos ? std::string_view::npos : escape - i));
        if (escape == std::string_view::npos) break;
        if (escape + 1 >= body.size()) throw std::runtime_error("cut escape in an answer");
        const char c = body[escape + 1];
        i = escape + 2;
        switch (c) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t cp = hex4(body, i);
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && body.substr(i, 2) == "\\u") {
                    // Characters above U+FFFF come as two escapes. D83D then DE00 gives 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600. Here i stands on the second backslash, so
                    // its digits start at i + 2 and the whole escape is 6 long.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(body, i + 2) - 0xDC00);
                    i += 6;
                }
                append_utf8(out, cp);
                break;
            }
            default:
                out += c;  // " \\ /
        }
    }
    return out;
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
    // In the child, setsid must come before TIOCSCTTY, since only a session leader can take a
    // controlling terminal. _exit is reached only if execl fails, and skips the exit handlers
    // copied from the parent.
    if (child_ == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master_);
        // If the slave already is 0, 1 or 2, closing it would take away a standard stream just set
        // up.
        if (slave > 2) ::close(slave);
        ::setenv("TERM", "xterm-256color", 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(slave);
    // The parent has dropped its slave by now, so that the master can notice when the shell's side
    // is gone.
    if (child_ < 0) throw std::runtime_error("fork");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyTerminal::~PtyTerminal() {
    ::close(master_);
    ::kill(child_, SIGHUP);
    // The shell has been hung up by the closed master and SIGHUP; waiting for it keeps it from
    // staying a zombie.
    int status = 0;
    ::waitpid(child_, &status, 0);
}

void PtyTerminal::send(const std::string& keys) {
    // Unlike Piped::write, a partial write throws here, so keys should be short lines.
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
        throw std::runtime_error("cannot write to the pseudo-terminal");
    }
}

std::string PtyTerminal::read() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return {};
    const ssize_t n = ::read(master_, buffer_.data(), buffer_.size());
    // On Linux, reading a master whose slave side is closed everywhere fails with EIO, so the
    // shell's end arrives as an error.
    if (n < 0) throw std::runtime_error("the shell on the pseudo-terminal has gone");
    return std::string(buffer_.data(), static_cast<std::size_t>(n));
}

double time_command(Terminal& t, const std::string& command, std::optional<std::chrono::milliseconds> pause,
                    double* own_reading) {
    const auto [line, marker] = marker_line();
    const auto read_before = t.reading();
    const auto start = Clock::now();
    // On one line after a semicolon, the echo runs only when the command has finished, so the
    // marker also times its end.
    t.send(command + "; " + line);
    read_until(t, marker, pause);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    const double reading = (t.reading() - read_before).count();
    if (own_reading != nullptr) *own_reading = reading;
    // If 2.0 s pass and 0.3 s of them went into decoding, the result is 1.7 s. Pauses between
    // reads stay included.
    return elapsed.count() - reading;
}

void settle(Terminal& t) {
    const auto [line, marker] = marker_line();
    t.send(line);
    read_until(t, marker, std::nullopt);
}

}  // namespace bench
