#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

// AsyncSSH's server (Debian's python3-asyncssh) run by tests/support/asyncssh_server.py on
// 127.0.0.1, with a host key and a client RSA key made by ssh-keygen. Unlike OpenSSH it sends its
// extension info right after the key exchange, and its keyboard-interactive questions are the ones
// a test sets. It needs no system account: each user name is an account of its accounts file. One
// per test program, started at first use and stopped at the end.
class AsyncSshd {
public:
    static constexpr const char* python = "/usr/bin/python3";

    struct Question {
        std::string prompt;
        bool echo = false;
    };
    // One keyboard-interactive round: the questions and the answers that pass it.
    struct Round {
        std::vector<Question> questions;
        std::vector<std::string> answers;
    };
    // What the server offers one user. A password of std::nullopt refuses every password.
    struct Account {
        std::vector<std::string> methods;  // "publickey", "password", "keyboard-interactive"
        std::optional<std::string> password;
        std::vector<Round> rounds;
        bool ends_at_once = false;  // on the early greeting port
        // Where the server stops answering, for good: "password" (it never judges one), and on the
        // early greeting port "channel" (the session channel is never opened) or "subsystem" (a
        // subsystem request is never answered).
        std::string stalls_at = {};
        // Its SFTP sessions neither announce nor take posix-rename@openssh.com, as servers of old.
        bool without_posix_rename = false;
        bool renames_refused = false;   // such a server that refuses every RENAME too
        std::uint64_t rekey_every = 0;  // bytes the server sends between key exchanges; 0: its own 1 GiB
    };

    static AsyncSshd* get(std::string* why, bool* missing);

    // Adds or replaces a user; taken from the next login on. The client RSA key is authorized for
    // every user that offers "publickey".
    void set_account(const std::string& user, const Account& account);

    std::uint16_t port() const { return port_; }
    // The same server as an old one that takes RSA signatures by SHA-1 alone ("ssh-rsa").
    std::uint16_t sha1_rsa_port() const { return sha1_rsa_port_; }
    // Terminals only: the shell greets ("asyncssh early shell for USER") before it answers the shell
    // request; an account with `ends_at_once` then ends its output and closes. Accounts may stall
    // its channel or their subsystem request here.
    std::uint16_t early_greeting_port() const { return early_greeting_port_; }
    std::string rsa_key() const;  // PEM, no passphrase
    // Served over SFTP as "/".
    const std::filesystem::path& sftp_root() const { return sftp_root_; }

    // What the server has logged so far: AsyncSSH's own debug log, the questions it asked and the
    // answers and passwords it received.
    std::string log() const;
    // Waits until the server has seen `count` connections of `user` close, so that everything
    // they sent is in the log. False at the deadline.
    bool wait_closed(const std::string& user, std::size_t count) const;

    ~AsyncSshd();

private:
    AsyncSshd() = default;
    void prepare();
    void start();
    void stop();

    TempDir dir_;
    std::filesystem::path sftp_root_;
    std::vector<std::pair<std::string, Account>> accounts_;
    std::uint16_t port_ = 0;
    std::uint16_t sha1_rsa_port_ = 0;
    std::uint16_t early_greeting_port_ = 0;
    pid_t pid_ = -1;
};

// Saves a session for `user` of the server (on `port`, else its main one) as the logged-in user; its
// id. `auth` holds authType and its password or key.
inline std::int64_t save_asyncssh_session(Harness& h, const AsyncSshd& server, const std::string& user,
                                          const bridge::Json& auth, std::uint16_t port = 0) {
    bridge::Json args = {{"name", "asyncssh " + user},
                         {"sessionType", "ssh"},
                         {"host", "127.0.0.1"},
                         {"port", port != 0 ? port : server.port()},
                         {"username", user}};
    for (const auto& [k, v] : auth.items()) args[k] = v;
    return h.ok("save_session", args).get<std::int64_t>();
}

// Skips the test when the machine has no AsyncSSH; fails it when it is there but would not start.
#define TAVRO_REQUIRE_ASYNCSSH(var)                                        \
    std::string var##_why;                                                 \
    bool var##_missing = false;                                            \
    auto* var = ::testsupport::AsyncSshd::get(&var##_why, &var##_missing); \
    if (var == nullptr) {                                                  \
        if (var##_missing) GTEST_SKIP() << var##_why;                      \
        FAIL() << var##_why;                                               \
    }

}  // namespace testsupport
