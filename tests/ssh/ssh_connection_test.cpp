/*
 * Drives SshConnection against an SSH server on this machine, and against a silent TCP listener
 * for the connect timeout. The tests connect with a config, write shell commands as a user would
 * type them, and poll read until a marker or the end of the session appears. The remote shell
 * computes each marker, so the terminal's echo of the typed command cannot pass a check by itself.
 * Other tests end the session from either side or cut the path, then check the error texts, the
 * buffered output and what is left of descriptors and threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ssh/ssh_connection.hpp"
#include "ssh_support.hpp"
#include "support/silent_listener.hpp"
#include "support/sshd_fixture.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"
#include "support/wait.hpp"

namespace {

using testing::HasSubstr;
using namespace sshtest;
using ssh::SshConnection;
using testsupport::Sshd;

// A failed connect is recorded here with its message and comes back as null. The expectation does
// not stop the caller, so each caller asserts the pointer before using it.
std::unique_ptr<SshConnection> connect_ok(ssh::SshConfig config) {
    auto connection = SshConnection::connect(std::move(config));
    EXPECT_TRUE(connection.ok()) << (connection.ok() ? "" : connection.error().message());
    return connection.ok() ? std::move(connection).value() : nullptr;
}

TEST(SshConnection, PasswordLoginRunsACommand) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDataHome home;
    auto connection = connect_ok(password_config(*sshd));
    ASSERT_TRUE(connection);
    // The echoed line holds "tavro-%s" and "$((6*7))"; "tavro-42" can only come from the shell
    // having run the command.
    ASSERT_TRUE(connection->write("printf 'tavro-%s\\n' $((6*7))\n").ok());
    EXPECT_THAT(read_until_text(*connection, "tavro-42").text, HasSubstr("tavro-42"));
}

TEST(SshConnection, KeyLoginWithEachKeyFormat) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDataHome home;
    struct Case {
        const char* name;
        std::string key;
        std::optional<std::string> passphrase;
    };
    const Case cases[] = {
        {"ed25519 in OpenSSH form, with passphrase", sshd->ed25519_key(), Sshd::key_passphrase},
        {"RSA in PEM form", sshd->rsa_pem_key(), std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = connect_ok(key_config(*sshd, c.key, c.passphrase));
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->write("echo \"user=$(whoami)\"\n").ok());
        EXPECT_THAT(read_until_text(*connection, "user=tavrotest").text, HasSubstr("user=tavrotest"));
    }
}

TEST(SshConnection, FailedLoginsGiveTheStepAndItsCauses) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDataHome home;
    // What follows this heading is the key decoder's own wording, so the cases that use it compare
    // only the beginning.
    const std::string parse_failed = "Failed to parse private key\n\nCaused by:\n";
    struct Case {
        const char* name;
        ssh::SshConfig config;
        std::string expected;  // whole text, or its beginning when `prefix`
        bool prefix;
    };
    auto unresolvable = password_config(*sshd);
    // The .invalid top-level domain is reserved and never resolves, so this case fails at name
    // lookup, before any TCP connection.
    unresolvable.host = "no-such-host.invalid";
    auto closed_port = password_config(*sshd);
    {
        // A port that nothing listens on: bound but never listened to.
        closed_port.port = 1;
    }
    Case cases[] = {
        {"wrong password", password_config(*sshd, "not the password"), "Password authentication failed",
         false},
        {"missing passphrase", key_config(*sshd, sshd->ed25519_key(), std::nullopt), parse_failed, true},
        {"wrong passphrase", key_config(*sshd, sshd->ed25519_key(), "wrong"), parse_failed, true},
        {"not a key", key_config(*sshd, "hello", std::nullopt), parse_failed, true},
        {"key the server refuses", key_config(*sshd, sshd->stranger_key(), std::nullopt),
         "Public key authentication failed", false},
        {"unresolvable host", std::move(unresolvable),
         "Failed to connect to SSH server\n\nCaused by:\n    could not resolve to any address", false},
        {"closed port", std::move(closed_port),
         "Failed to connect to SSH server\n\nCaused by:\n    Connection refused (os error 111)", false},
    };
    // Taken by non-const reference because each config is moved into connect; a case can be used
    // only once.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        auto connection = SshConnection::connect(std::move(c.config));
        ASSERT_FALSE(connection.ok());
        const std::string& text = connection.error().message();
        if (c.prefix) {
            EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
            // The 4 stands for the indentation in front of a cause. A message that stopped after
            // the heading and those spaces would fail here.
            EXPECT_GT(text.size(), c.expected.size() + 4) << "the decoder's message is missing";
        } else {
            EXPECT_EQ(text, c.expected);
        }
        // A refusal is reported at once, not after the 3 s wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    }
}

TEST(SshConnection, RemoteExitHandsOutTheLastOutputThenSessionEnded) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDataHome home;
    auto connection = connect_ok(password_config(*sshd));
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->write("printf 'last-%s\\n' words; exit\n").ok());
    // The session is over before the first read (a window change is refused once the worker has
    // let go of its queues); the buffered words must still come.
    ASSERT_TRUE(testsupport::wait_until([&] { return !connection->resize_pty(80, 24).ok(); }, 15s));
    // A condition that never holds makes read_until go on to the session's end or the deadline;
    // `ended` tells which of the two it was.
    const auto result = read_until(*connection, [](const std::string&) { return false; });
    EXPECT_TRUE(result.ended);
    EXPECT_THAT(result.text, HasSubstr("last-words"));
    // The end is lasting: a further read gives the same error again, not an empty success.
    auto again = connection->read();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "Session ended");
    // The worker is gone: the queues say so.
    const auto sent = connection->write("x");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "Failed to send data: channel closed");
    const auto resized = connection->resize_pty(100, 30);
    ASSERT_FALSE(resized.ok());
    EXPECT_EQ(resized.error().message(), "Failed to send resize: channel closed");
}

TEST(SshConnection, CloseEndsTheSessionAndStopsInput) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDataHome home;
    auto connection = connect_ok(password_config(*sshd));
    ASSERT_TRUE(connection);
    connection->close();
    const auto sent = connection->write("echo hi\n");
    ASSERT_FALSE(sent.ok());
    // This text differs from the "channel closed" seen after a remote exit: once this side has
    // closed, write refuses by itself, with no need for the worker to have finished.
    EXPECT_EQ(sent.error().message(), "No active SSH channel");
    EXPECT_TRUE(connection->resize_pty(10, 10).ok());
    // Closing twice is allowed, and the reader must still be told that the session ended.
    connection->close();
    EXPECT_TRUE(read_until(
                    *connection, [](const std::string&) { return false; }, 5s)
                    .ended);
}

TEST(SshConnection, ResizeReachesTheRemoteTerminal) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDataHome home;
    auto connection = connect_ok(password_config(*sshd));
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->write("stty size\n").ok());
    EXPECT_THAT(read_until_text(*connection, "24 80").text, HasSubstr("24 80"));
    ASSERT_TRUE(connection->resize_pty(132, 43).ok());
    ASSERT_TRUE(connection->write("stty size\n").ok());
    // resize_pty takes columns then rows, while stty prints rows then columns: 132 by 43 comes
    // back as "43 132". The first check pins the size a new session starts with, 24 rows of 80.
    EXPECT_THAT(read_until_text(*connection, "43 132").text, HasSubstr("43 132"));
}

// The session ends while the full output holds the server back: what the server sent before its
// end still comes, all of it, before "Session ended".
TEST(SshConnection, FullOutputBufferHoldsTheServerBackAndLosesNothing) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDataHome home;
    auto connection = connect_ok(password_config(*sshd));
    ASSERT_TRUE(connection);
    // The pid has to be fetched before the flood: it lets the test watch the shell exit from
    // outside, without a read that would make room in the buffer.
    const pid_t shell = remote_shell_pid(*connection);
    ASSERT_GT(shell, 0);
    // More than the 8 MiB bound, less than what the SSH window lets through beyond it, so the
    // server gets rid of it all and ends the session while nothing is read. '\132' is Z, so the
    // echoed command line holds none.
    constexpr std::size_t total = 8'650'000;
    ASSERT_TRUE(connection->write("head -c 8650000 /dev/zero | tr '\\0' '\\132'; exit\n").ok());
    ASSERT_TRUE(testsupport::wait_until([&] { return process_gone(shell); }, 30s))
        << "the shell did not exit";
    auto first = connection->read();
    ASSERT_TRUE(first.ok()) << first.error().message();
    // One read hands out no more than the bound. The lower limit shows that the buffer had really
    // filled up while nobody was reading.
    EXPECT_LE(first->size(), ssh::OutputBuffer::max_bytes);
    EXPECT_GE(first->size(), ssh::OutputBuffer::max_bytes / 2);
    std::string all = *first;
    const auto rest = read_until(
        *connection, [](const std::string&) { return false; }, 30s);
    EXPECT_TRUE(rest.ended);
    all += rest.text;
    // Only the Z's are counted, since the text also holds the prompt and the echoed command.
    // Equality rules out repeated bytes as well as lost ones.
    EXPECT_EQ(static_cast<std::size_t>(std::count(all.begin(), all.end(), 'Z')), total);
}

}  // namespace

namespace {

// The server's side of the connection goes away without a word on the channel: the session ends
// on its own; no keystroke is needed to notice.
TEST(SshConnection, LostTransportEndsTheSessionWithoutAKeystroke) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDataHome home;
    enum class Loss { server_killed, path_cut };
    const struct {
        const char* name;
        Loss loss;
    } cases[] = {{"the connection's processes on the server are killed", Loss::server_killed},
                 {"the TCP path is cut", Loss::path_cut}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own relay, and the config's port points at it, so cutting the path
        // leaves the server itself running for the next case.
        testsupport::TcpRelay relay(sshd->port());
        auto config = password_config(*sshd);
        config.port = relay.port();
        auto connection = connect_ok(std::move(config));
        ASSERT_TRUE(connection);
        const pid_t shell = remote_shell_pid(*connection);
        ASSERT_GT(shell, 0);
        // The sleep keeps the shell alive and quiet, so the session cannot end for any reason but
        // the loss. Seeing "last-42" proves the command had started before the connection is
        // broken.
        ASSERT_TRUE(connection->write("echo last-$((6*7)); sleep 1000\n").ok());
        ASSERT_THAT(read_until_text(*connection, "last-42").text, HasSubstr("last-42"));
        if (c.loss == Loss::server_killed) {
            sshd->kill_connection(shell);
        } else {
            relay.cut();
        }
        // Nothing is written between the loss and this point, so the worker has to notice it
        // unaided. The write further down comes only after the end was seen.
        const auto rest = read_until(
            *connection, [](const std::string&) { return false; }, 20s);
        EXPECT_TRUE(rest.ended) << "still open; read: " << rest.text;
        const auto sent = connection->write("x");
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().message(), "Failed to send data: channel closed");
    }
}

// The listing includes the descriptor that the iterator itself holds on the directory. That adds
// one to each count alike, so comparing two counts stays correct.
std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string open_fd_names() {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error_code overload keeps a descriptor that was closed after being listed from
        // throwing; it just adds an empty name.
        names += " " + std::filesystem::read_symlink(entry.path(), ec).string();
    }
    return names;
}

// Ended sessions, failed or not, give their socket and wakeup back.
TEST(SshConnection, EndedSessionsLeaveNoDescriptorBehind) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDataHome home;
    const std::size_t before = open_fd_count();
    // Each round ends one session by close and one by a refused login. With three rounds, a
    // descriptor kept per session adds up instead of hiding behind one that happened to close.
    for (int i = 0; i < 3; ++i) {
        auto connection = connect_ok(password_config(*sshd));
        ASSERT_TRUE(connection);
        connection->close();
        EXPECT_TRUE(read_until(
                        *connection, [](const std::string&) { return false; }, 5s)
                        .ended);
        EXPECT_FALSE(SshConnection::connect(password_config(*sshd, "wrong password")).ok());
    }
    // Polled rather than checked once, so a descriptor released slightly late is no failure. Fewer
    // than at the start is fine too, as something open at that time may have closed since.
    EXPECT_TRUE(testsupport::wait_until([&] { return open_fd_count() <= before; }, 5s))
        << "open now:" << open_fd_names();
}

}  // namespace

namespace {

// A server that takes the TCP connection and never says a word: the worker waiting in the key
// exchange is cut short, so nothing of it is left once connect has answered.
TEST(SshConnection, SilentServerTimesOutAfterThreeSeconds) {
    testsupport::TempDataHome home;
    testsupport::SilentListener silent;
    // The login is never tried, because the server does not even answer the key exchange; user and
    // password only fill the config.
    ssh::SshConfig config{"127.0.0.1", "nobody", ssh::SshAuth{ssh::SshAuth::Password{ssh::SecretText("x")}},
                          silent.port()};
    // Counted after the listener exists, so a thread belonging to it would be in both counts.
    const std::size_t threads = testsupport::thread_count();
    const auto started = std::chrono::steady_clock::now();
    auto connection = SshConnection::connect(std::move(config));
    const auto waited = std::chrono::steady_clock::now() - started;
    // Checked at once and before the listener closes: closing it could release a worker still
    // waiting on the socket and hide that connect had left it behind.
    EXPECT_EQ(testsupport::thread_count(), threads);
    silent.close();
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().message(), "Connection timeout: no response from server");
    // The wait must run its full 3 s, and cutting the worker short may add at most 600 ms.
    EXPECT_GT(waited, std::chrono::milliseconds(3000));
    EXPECT_LT(waited, std::chrono::milliseconds(3600));
}

}  // namespace
