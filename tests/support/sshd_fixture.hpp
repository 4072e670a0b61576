#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace testsupport {

// Debian's OpenSSH server on 127.0.0.1 on a free port, with host keys and client keys made by
// ssh-keygen in a temporary folder and the account "tavrotest" (created when missing). One per
// test program, started at first use and stopped, with its per-connection children, at the end.
class Sshd {
public:
    static constexpr const char* user = "tavrotest";
    static constexpr const char* password = "Tavro-test-pw-1";
    static constexpr const char* key_passphrase = "tavro key passphrase";
    static constexpr const char* binary = "/usr/sbin/sshd";

    // The running server; nullptr when this machine has no sshd (the reason in *why). A server
    // that is there but does not start is a test failure, reported through *why as well.
    static Sshd* get(std::string* why, bool* missing);

    std::uint16_t port() const { return port_; }
    // Client keys, as their private key files hold them.
    std::string ed25519_key() const;   // OpenSSH format, needs key_passphrase
    std::string rsa_pem_key() const;   // PEM, no passphrase
    std::string stranger_key() const;  // valid, but not in authorized_keys
    // "ssh-ed25519 AAAA..." of the host key the server shows now.
    std::string host_key() const;

    // What sshd has logged so far.
    std::string log() const;

    // Stops and starts the server with its config changed: with `log_sftp_requests` its SFTP
    // server (the stand-alone one then) logs each request to sftp_log(); `extra_lines` are added. Each
    // restart starts from the first config again.
    void restart_with(bool log_sftp_requests, const std::string& extra_lines = "");
    std::string sftp_log() const;
    std::filesystem::path sftp_log_path() const;

    // Kills, all at once, the server's whole process tree of the connection whose remote shell
    // has this pid: its monitor, its network child and the shell, as a server that dies does.
    void kill_connection(pid_t shell) const;

    // Stops and starts the server on the same port with newly made host keys.
    void restart_with_new_host_keys();
    void stop();

    ~Sshd();

private:
    Sshd() = default;
    void prepare();
    void make_host_key();
    void start();

    TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int host_key_generation_ = 0;
    std::string config_text_;
    std::string base_config_;  // before any restart_with
};

// Skips the test when the machine has no sshd; fails it when sshd is there but would not start.
#define TAVRO_REQUIRE_SSHD(var)                                       \
    std::string var##_why;                                            \
    bool var##_missing = false;                                       \
    auto* var = ::testsupport::Sshd::get(&var##_why, &var##_missing); \
    if (var == nullptr) {                                             \
        if (var##_missing) GTEST_SKIP() << var##_why;                 \
        FAIL() << var##_why;                                          \
    }

}  // namespace testsupport
