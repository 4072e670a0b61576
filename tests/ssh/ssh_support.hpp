/*
 * Shared helpers for the SSH tests: they build configs for the fixture server, collect terminal
 * output by polling, and look at the remote shell as a local process. The polling helpers gather
 * the pieces into one text and search the whole of it, so a marker split between two reads is
 * still found.
 */
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "ssh/ssh_connection.hpp"
#include "support/harness.hpp"
#include "support/sshd_fixture.hpp"
#include "support/wait.hpp"

namespace sshtest {

using namespace std::chrono_literals;

inline ssh::SshConfig password_config(const testsupport::Sshd& sshd,
                                      std::string password = testsupport::Sshd::password,
                                      std::string host = "127.0.0.1") {
    return ssh::SshConfig{std::move(host), testsupport::Sshd::user,
                          ssh::SshAuth{ssh::SshAuth::Password{ssh::SecretText(std::move(password))}},
                          sshd.port()};
}

inline ssh::SshConfig key_config(const testsupport::Sshd& sshd, std::string key,
                                 std::optional<std::string> passphrase) {
    std::optional<ssh::SecretText> phrase;
    // No passphrase stays an empty optional, which is not the same as passing an empty one.
    if (passphrase) phrase = ssh::SecretText(std::move(*passphrase));
    return ssh::SshConfig{"127.0.0.1", testsupport::Sshd::user,
                          ssh::SshAuth{ssh::SshAuth::Key{ssh::SecretText(std::move(key)), std::move(phrase)}},
                          sshd.port()};
}

// What reading gave until `done` held for everything read so far, the session ended, or the
// deadline passed. `ended` tells whether "Session ended" came.
struct ReadResult {
    std::string text;
    bool ended = false;
};

template <class Done>
ReadResult read_until(ssh::SshConnection& connection, Done&& done, std::chrono::milliseconds deadline = 15s) {
    ReadResult result;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        auto piece = connection.read();
        if (!piece) {
            // Another error fails the test but also stops the loop with `ended` set, so callers
            // that care about the cause rely on this expectation.
            EXPECT_EQ(piece.error().message(), "Session ended");
            result.ended = true;
            return result;
        }
        result.text += *piece;
        if (done(result.text)) return result;
        // A read may bring nothing new, so the pause keeps the loop from spinning.
        std::this_thread::sleep_for(20ms);
    }
    return result;
}

inline ReadResult read_until_text(ssh::SshConnection& connection, std::string_view needle,
                                  std::chrono::milliseconds deadline = 15s) {
    return read_until(
        connection, [needle](const std::string& text) { return text.find(needle) != std::string::npos; },
        deadline);
}

// Reads through the bridge until `needle` shows up; everything read.
inline std::string read_output_until(testsupport::Harness& h, const std::string& id,
                                     const std::string& needle) {
    std::string text;
    testsupport::wait_until(
        [&] {
            const auto read = h.call("read_ssh_output", {{"connectionId", id}});
            // A failed read ends the wait early; the caller gets the text so far and must check it
            // for the needle.
            if (!read.ok) return true;
            text += read.value.get<std::string>();
            return text.find(needle) != std::string::npos;
        },
        std::chrono::seconds(10));
    return text;
}

// The pid of the connection's remote shell (the server runs on this machine). What was read on
// the way is dropped.
inline pid_t remote_shell_pid(ssh::SshConnection& connection) {
    EXPECT_TRUE(connection.write("echo \"shell-pid=$$.\"\n").ok());
    // The closing dot makes sure the number is complete: "shell-pid=12" from a partial read does
    // not match until "shell-pid=1234." is there. The echoed command has "$$" in place of digits
    // and never matches.
    const std::regex pid("shell-pid=(\\d+)\\.");
    std::smatch found;
    const auto result =
        read_until(connection, [&](const std::string& text) { return std::regex_search(text, found, pid); });
    // Searched again because a smatch points into the string it searched, and `found` must refer
    // to the text that lives here.
    if (!std::regex_search(result.text, found, pid)) {
        ADD_FAILURE() << "no pid in " << result.text;
        return -1;
    }
    return static_cast<pid_t>(std::stol(found[1]));
}

// The process is gone (and reaped) from this machine.
inline bool process_gone(pid_t pid) {
    // Signal 0 only tests for existence. A process waiting to be reaped still counts as existing,
    // and a permission error also means it is there; hence the check for ESRCH.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace sshtest
