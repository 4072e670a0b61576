#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "support/harness.hpp"

namespace bench {

// An interactive shell on a terminal, whichever way its output is read.
class Terminal {
public:
    virtual ~Terminal() = default;
    virtual void send(const std::string& keys) = 0;
    // What arrived since the last read; may be empty.
    virtual std::string read() = 0;
    // Time the benchmark itself spent taking the answers apart, left out of the figures.
    virtual std::chrono::duration<double> reading() const { return {}; }
};

// One of the program's terminals through dispatch_command, as the page polls it: an SSH
// connection (`ssh` true) or a local shell. Each answer's text is taken from its envelope as the
// page takes it, apart from the program's time.
class TavroTerminal : public Terminal {
public:
    TavroTerminal(testsupport::Harness& h, std::string id, bool ssh);
    ~TavroTerminal() override;
    void send(const std::string& keys) override;
    std::string read() override;
    std::chrono::duration<double> reading() const override { return reading_; }

private:
    testsupport::Harness& h_;
    std::string id_;
    bool ssh_;
    std::chrono::duration<double> reading_{0};
};

// The text of a text answer, decoded from its envelope as the page's JSON.parse decodes it: one pass
// over the bytes, no JSON tree. Throws on any other answer.
std::string text_answer(std::string_view envelope);

// OpenSSH's client with a terminal forced (`ssh -tt`), its output drained through a pipe.
class PipedTerminal : public Terminal {
public:
    explicit PipedTerminal(const std::vector<std::string>& argv) : process_(argv) {}
    void send(const std::string& keys) override { process_.write(keys); }
    std::string read() override { return process_.read(std::chrono::milliseconds(100)); }
    // The first output, waiting up to `wait`.
    std::string first_output(std::chrono::milliseconds wait) { return process_.read(wait); }

private:
    Piped process_;
};

// The user's shell on a pseudo-terminal of our own, read directly.
class PtyTerminal : public Terminal {
public:
    PtyTerminal();
    ~PtyTerminal() override;
    void send(const std::string& keys) override;
    std::string read() override;

private:
    int master_ = -1;
    pid_t child_ = -1;
    std::vector<char> buffer_ = std::vector<char>(1024 * 1024);  // one read's worth, reused
};

// Types `command` and a line that prints a marker, and reads until the marker has come back;
// seconds from the keys to the marker, less the terminal's reading() meanwhile (given in
// *own_reading when asked). With `pause`, waits that long after each read, as the page does
// between two polls.
double time_command(Terminal& t, const std::string& command,
                    std::optional<std::chrono::milliseconds> pause = std::nullopt,
                    double* own_reading = nullptr);

// Reads until a fresh marker comes back, so what the shell printed before is out of the way.
void settle(Terminal& t);

}  // namespace bench
