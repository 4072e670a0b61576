// SFTP sessions on a server that is not OpenSSH (AsyncSSH, serving its own folder as "/"): the
// login shared with terminals, then a short round of listing, uploading and downloading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "sftp/sftp_session.hpp"
#include "support/asyncssh_fixture.hpp"
#include "support/fixture_tools.hpp"
#include "support/harness.hpp"
#include "support/sftp_support.hpp"
#include "support/silent_listener.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using bridge::Json;
using testsupport::AsyncSshd;
using testsupport::count_of;
using testsupport::Harness;

// The server's signature algorithms arrive a moment after the key exchange: many logins in a row.
TEST(AsyncSshSftp, RsaKeyOpensSessionEveryTime) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    server->set_account("rsa-sftp", {{"publickey"}, std::nullopt, {}});
    Harness h;
    h.login_new_user();
    // One saved session serves all the starts below, and each start is a fresh login with the same
    // RSA key.
    const auto session = testsupport::save_asyncssh_session(
        h, *server, "rsa-sftp", {{"authType", "key"}, {"key", server->rsa_key()}});
    // A race that loses only now and then can slip through one login, hence twenty. The count is
    // also what the log is checked against at the end.
    constexpr int logins = 20;
    for (int i = 0; i < logins; ++i) {
        SCOPED_TRACE("login " + std::to_string(i + 1));
        const auto answer = h.call("start_sftp_session", {{"sessionId", session}});
        ASSERT_TRUE(answer.ok) << answer.failure;
        // Closed within the loop, so each round ends its own session before the next begins and
        // the wait for twenty closings can be met.
        EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", answer.value}}).is_null());
    }
    ASSERT_TRUE(server->wait_closed("rsa-sftp", logins));
    const std::string log = server->log();
    // An exact count: 19 would mean a start that answered without a login of its own, 21 a login
    // nobody asked for.
    EXPECT_EQ(count_of(log, "Auth for user rsa-sftp succeeded"), static_cast<std::size_t>(logins)) << log;
}

// The saved session says "password" while the account offers nothing but keyboard-interactive, so
// the login succeeds only if the password goes out as the answer to the server's prompt.
TEST(AsyncSshSftp, KeyboardInteractivePasswordServesARound) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    const std::string password = "Tavro-kbd-pw-2";
    server->set_account("kbd-sftp",
                        {{"keyboard-interactive"}, std::nullopt, {{{{"Password: ", false}}, {password}}}});
    const auto& root = server->sftp_root();
    // The two files differ in size and pattern (100,000 bytes here, 300,000 for the upload), so
    // mixing them up fails both the sizes and the contents.
    const std::string there = sftptest::pattern(100'000, 7);
    sftptest::write_file(root / "there.bin", there);
    const std::string up = sftptest::pattern(300'000, 11);
    const testsupport::TempDir local;
    sftptest::write_file(local.path() / "up.bin", up);

    Harness h;
    h.login_new_user();
    const auto session = testsupport::save_asyncssh_session(
        h, *server, "kbd-sftp", {{"authType", "password"}, {"password", password}});
    const auto started = h.call("start_sftp_session", {{"sessionId", session}});
    ASSERT_TRUE(started.ok) << started.failure;
    const Json id = started.value;

    // The upload answers the number of bytes sent, here 300,000.
    EXPECT_EQ(h.ok("sftp_upload_file", {{"sftpId", id},
                                        {"transferId", "t-up"},
                                        {"localPath", (local.path() / "up.bin").string()},
                                        {"remotePath", "/up.bin"}}),
              up.size());
    // Compared inside EXPECT_TRUE, so that a mismatch does not print both contents in full.
    EXPECT_TRUE(sftptest::read_file(root / "up.bin") == up);

    // A set, since a server may list in any order. Comparing it whole also catches an extra name,
    // such as "." or "..", but a name listed twice with the same size would go unnoticed.
    std::set<std::pair<std::string, std::uint64_t>> listed;
    for (const auto& entry : h.ok("list_sftp_directory", {{"sftpId", id}, {"path", "/"}})) {
        listed.emplace(entry["name"].get<std::string>(), entry["size"].get<std::uint64_t>());
    }
    const std::set<std::pair<std::string, std::uint64_t>> expected = {{"there.bin", there.size()},
                                                                      {"up.bin", up.size()}};
    EXPECT_EQ(listed, expected);

    EXPECT_EQ(h.ok("sftp_download_file", {{"sftpId", id},
                                          {"remotePath", "/there.bin"},
                                          {"localPath", (local.path() / "there.bin").string()}}),
              there.size());
    EXPECT_TRUE(sftptest::read_file(local.path() / "there.bin") == there);
    EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", id}}).is_null());
    ASSERT_TRUE(server->wait_closed("kbd-sftp", 1));
    // Exactly one line: the password was given as a prompt's answer, and was asked for once.
    EXPECT_EQ(count_of(server->log(), "answers from kbd-sftp: [\"" + password + "\"]"), 1u);
}

// A server may hold any step of the start for ever. The whole start has one deadline (60 s in the
// program, a few seconds here), and the failure is the held step's, over which step timed out. The
// cases run side by side, each against a server of its own kind.
TEST(AsyncSshSftp, EveryStepOfTheStartEndsByTheDeadline) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    const auto limit = std::chrono::seconds(5 * testsupport::build_slowdown);
    const std::string password = "Tavro-stall-pw";
    // Its one place taken, the listener drops the SYNs of every later connect.
    testsupport::SilentListener full(0);
    // Keeps the listener's one place taken, so it has to live until the "tcp" case has ended.
    const platform::UniqueFd filler(testsupport::connect_to_loopback(full.port()));
    ASSERT_TRUE(filler.valid());
    const testsupport::SilentListener silent;
    // An empty stalls_at goes with the cases whose port is not the server's: they fail before any
    // login, and the account set for them is never used.
    const struct {
        const char* user;
        std::string stalls_at;
        std::uint16_t port;
        std::string failure;
    } cases[] = {
        {"tcp", "", full.port(),
         "Failed to connect to SSH server\n\nCaused by:\n    the TCP connect timed out"},
        {"silent", "", silent.port(),
         "Failed to connect to SSH server\n\nCaused by:\n    the SSH handshake timed out"},
        {"stall-password", "password", server->port(),
         "Password authentication failed\n\nCaused by:\n    the login timed out"},
        {"stall-channel", "channel", server->early_greeting_port(),
         "Failed to create SFTP client\n\nCaused by:\n    opening the session channel timed out"},
        {"stall-subsystem", "subsystem", server->early_greeting_port(),
         "Failed to create SFTP client\n\nCaused by:\n    the sftp subsystem request timed out"},
    };
    const testsupport::TempDataHome home;
    struct Outcome {
        std::string failure;
        std::chrono::steady_clock::duration took;
    };
    // A future from std::async waits for its thread when destroyed. Declared after the home, the
    // cases and the password, this vector goes first, so even a failed ASSERT leaves no thread
    // using them.
    std::vector<std::future<Outcome>> starts;
    for (const auto& c : cases) {
        AsyncSshd::Account account{{"password"}, password, {}};
        account.stalls_at = c.stalls_at;
        server->set_account(c.user, account);
        // The port and user are copied because `c` ends with each round of the loop; the password
        // and the limit are taken by reference and outlive the threads.
        starts.push_back(std::async(std::launch::async, [&, port = c.port, user = std::string(c.user)] {
            // Read on the new thread, so a late thread start does not count as time spent
            // connecting.
            const auto began = std::chrono::steady_clock::now();
            auto session = sftp::SftpSession::connect(
                "127.0.0.1", port, user,
                ssh::SshAuth{ssh::SshAuth::Password{ssh::SecretText(std::string(password))}}, limit);
            // An unexpected success becomes "started", which matches none of the expected failures
            // and so shows up in the comparison.
            return Outcome{session ? "started" : session.error().chain_text(),
                           std::chrono::steady_clock::now() - began};
        }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].user);
        // With a slowdown of 1 this waits up to 15 s for a limit of 5 s. A start that hangs fails
        // here, before get() could block on it.
        ASSERT_EQ(starts[i].wait_for(limit + std::chrono::seconds(10 * testsupport::build_slowdown)),
                  std::future_status::ready);
        const Outcome outcome = starts[i].get();
        EXPECT_EQ(outcome.failure, cases[i].failure);
        // Ending earlier than the limit would mean the step failed for some other reason than the
        // deadline.
        EXPECT_GE(outcome.took, limit);
    }
    // The log shows that the server really held the step named. "tcp" and "silent" have no line to
    // look for, as they never reach this server.
    const std::string log = server->log();
    for (const char* step :
         {"password of stall-password", "channel of stall-channel", "subsystem sftp of stall-subsystem"}) {
        EXPECT_THAT(log, testing::HasSubstr(std::string("stalling ") + step));
    }
}

}  // namespace
