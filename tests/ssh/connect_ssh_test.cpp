/*
 * Runs the connect_ssh command and the commands that use its connections against an sshd fixture,
 * through a Harness that holds the program's state. A test logs a user in, stores a session with
 * save, connects by the session id that comes back, and then passes the connection id on to the
 * send, read and close commands. Connection ids are strings counted up from "0" in a fresh
 * Harness, and a failed connect uses none of them. Error texts are compared in full, except where
 * a case asks for the beginning alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "ssh_support.hpp"
#include "support/harness.hpp"
#include "support/sshd_fixture.hpp"
#include "support/tcp_relay.hpp"
#include "support/wait.hpp"

namespace {

using bridge::Json;
using testing::HasSubstr;
using testsupport::Harness;
using testsupport::Sshd;

// Saves a session of the logged-in user pointing at the fixture (or at another port); its id.
std::int64_t save(Harness& h, const Sshd& sshd, Json auth, const std::string& host = "127.0.0.1",
                  std::uint16_t port = 0) {
    // Port 0 stands for the fixture's own port; the relay test passes another one to put itself
    // between client and server. Nothing is filled in for a field that auth leaves out, which the
    // "no stored password" and "no stored key" cases depend on.
    Json args = {{"name", "fixture"},
                 {"sessionType", "ssh"},
                 {"host", host},
                 {"port", port != 0 ? port : sshd.port()},
                 {"username", Sshd::user}};
    // The auth fields are laid over the base ones, so a name present in both would take the value
    // from auth.
    for (auto& [k, v] : auth.items()) args[k] = v;
    return h.ok("save_session", args).get<std::int64_t>();
}

// The search moves on by one character after a hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// An ed25519 key as PuTTYgen saves it.
std::string putty_key() {
    // Binary mode keeps the line endings as they are in the file. A file that cannot be opened
    // gives an empty string here, not an error.
    std::ifstream in(std::string(TAVRO_FIXTURES_DIR) + "/putty_ed25519.ppk", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Json password_auth(const std::string& password = Sshd::password) {
    return {{"authType", "password"}, {"password", password}};
}

TEST(ConnectSsh, SavedSessionTakesKeystrokesAndGivesOutput) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    h.login_new_user();
    const struct {
        const char* name;
        Json auth;
    } cases[] = {
        {"password", password_auth()},
        {"ed25519 key with passphrase",
         {{"authType", "key"}, {"key", sshd->ed25519_key()}, {"passphrase", Sshd::key_passphrase}}},
        {"RSA key in PEM form", {{"authType", "key"}, {"key", sshd->rsa_pem_key()}}},
    };
    // The cases share one Harness and close nothing between them, so they get the ids "0", "1" and
    // "2" in turn.
    int expected_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = save(h, *sshd, c.auth);
        const Json id = h.ok("connect_ssh", {{"sessionId", session}});
        // Stops the test here if the id is of another type, since get<std::string>() below would
        // throw on it.
        ASSERT_TRUE(id.is_string());
        EXPECT_EQ(id.get<std::string>(), std::to_string(expected_id++));
        // The line feed enters the command as the Enter key would. A terminal's echo of the typed
        // line still reads $(whoami), so the user's name in the output proves that the shell ran
        // it.
        EXPECT_TRUE(h.ok("send_ssh_command", {{"connectionId", id}, {"command", "echo \"I am $(whoami)\"\n"}})
                        .is_null());
        EXPECT_THAT(sshtest::read_output_until(h, id, "I am tavrotest"), HasSubstr("I am tavrotest"));
    }
}

TEST(ConnectSsh, FailuresAnswerTheirTexts) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    // The login is checked before the session is looked up: nothing has been saved yet, and still
    // the answer is not "Session not found".
    EXPECT_EQ(h.fails("connect_ssh", {{"sessionId", 1}}), "Not logged in");
    // Bob's session has to be saved under his own login; the cases below then run as another user,
    // for whom his id must answer just like an id that does not exist.
    h.login_new_user("bob", "password123");
    const auto bobs = save(h, *sshd, password_auth());
    h.ok("logout");
    h.login_new_user();

    const std::string port = std::to_string(sshd->port());
    // A case with auth gets a session of its own, and its session field of 0 is not used. With
    // prefix set, the end of the text is left open, because it carries the key parser's own
    // reason.
    const struct {
        const char* name;
        Json auth;  // null: use `session` as it is
        std::int64_t session;
        std::string expected;
        bool prefix;
    } cases[] = {
        {"no such session", nullptr, 999, "Session not found", false},
        {"another user's session", nullptr, bobs, "Session not found", false},
        {"no stored password", {{"authType", "password"}}, 0, "Failed to decrypt password", false},
        {"no stored key", {{"authType", "key"}, {"passphrase", "x"}}, 0, "Failed to decrypt key", false},
        {"wrong password", password_auth("not it"), 0, "Password authentication failed", false},
        {"key without its passphrase",
         {{"authType", "key"}, {"key", sshd->ed25519_key()}},
         0,
         "Failed to parse private key\n\nCaused by:\n    ",
         true},
        // PuTTYgen's own file, which the form takes.
        {"PuTTY key file",
         {{"authType", "key"}, {"key", putty_key()}},
         0,
         "Failed to parse private key\n\nCaused by:\n    the key is in PuTTY's own format (.ppk), which is "
         "not "
         "read: convert it to the OpenSSH format with PuTTYgen (Conversions, Export OpenSSH key) and use "
         "that "
         "file",
         false},
        {"key the server refuses",
         {{"authType", "key"}, {"key", sshd->stranger_key()}},
         0,
         "Public key authentication failed",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t session = c.auth.is_null() ? c.session : save(h, *sshd, c.auth);
        const std::string text = h.fails("connect_ssh", {{"sessionId", session}});
        if (c.prefix) {
            // substr stops at the end of a shorter text, so a wrong short answer fails the
            // comparison and does not throw.
            EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
        } else {
            EXPECT_EQ(text, c.expected);
        }
    }
    // Only a file written elsewhere can hold another auth type: the table's CHECK refuses it.
    const auto odd = save(h, *sshd, password_auth());
    {
        // The inner block lets go of the database before the next command runs.
        auto db = h.state().db.lock();
        ASSERT_TRUE(db.ok());
        const std::string sql =
            "PRAGMA ignore_check_constraints = ON; UPDATE ssh_sessions SET auth_type = "
            "'Password' WHERE id = " +
            std::to_string(odd) + "; PRAGMA ignore_check_constraints = OFF;";
        ASSERT_EQ(sqlite3_exec((*db)->conn(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    EXPECT_EQ(h.fails("connect_ssh", {{"sessionId", odd}}), "Unknown auth type");
    // A failed connect takes no place.
    EXPECT_EQ(h.state().ssh_connections.lock().value()->size(), 0u);
}

TEST(ConnectSsh, IdsAreNeverReusedAcrossCloseAndLogout) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    h.login_new_user();
    const auto session = save(h, *sshd, password_auth());
    // One saved session can carry several connections at a time, each with its own id.
    for (const char* expected : {"0", "1", "2"}) {
        EXPECT_EQ(h.ok("connect_ssh", {{"sessionId", session}}), expected);
    }
    // The id is given as a number here and as a string below; that "1" is gone afterwards shows
    // both forms name the same connection.
    EXPECT_TRUE(h.ok("close_ssh_connection", {{"connectionId", 1}}).is_null());
    EXPECT_EQ(h.fails("read_ssh_output", {{"connectionId", "1"}}), "Connection not found");
    // The next id is "3", although "1" has become free.
    EXPECT_EQ(h.ok("connect_ssh", {{"sessionId", session}}), "3");
    // The shell has to work out $((1+1)), so "two-2" cannot come from the echo of the typed line.
    // It also shows that closing "1" left "2" running.
    h.ok("send_ssh_command", {{"connectionId", "2"}, {"command", "echo two-$((1+1))\n"}});
    EXPECT_THAT(sshtest::read_output_until(h, "2", "two-2"), HasSubstr("two-2"));

    h.ok("logout");
    // These are the connections still open at logout; "1" was closed before.
    for (const char* id : {"0", "2", "3"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(h.fails("read_ssh_output", {{"connectionId", id}}), "Connection not found");
        EXPECT_EQ(h.fails("send_ssh_command", {{"connectionId", id}, {"command", "x"}}),
                  "Connection not found");
    }
    // The same user comes back, so the saved session is found again. Counting goes on at 4 after
    // the ids 0 to 3, so an id kept from before the logout cannot reach a new connection.
    h.ok("login", {{"username", "alice"}, {"password", "password123"}});
    EXPECT_EQ(h.ok("connect_ssh", {{"sessionId", session}}), "4");
}

// A key recorded by an earlier run of the program, in the data folder, refuses a server that now
// shows another one; the same server under another host text is recorded on its own.
TEST(ConnectSsh, RecordedHostKeyFromAnEarlierRunDecides) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    h.login_new_user();
    const std::string port = std::to_string(sshd->port());
    // Another server's key (ssh-keygen), as a line an earlier run wrote.
    std::ofstream(h.home().data_dir() / "known_hosts")
        << "[127.0.0.1]:" << port
        << " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDmpptJjLrnbkWEL6rD9OlXW2xdBkj/Xu5MRe+oYX1Bq\n";
    EXPECT_EQ(h.fails("connect_ssh", {{"sessionId", save(h, *sshd, password_auth())}}),
              "Failed to connect to SSH server\n\nCaused by:\n    host key for 127.0.0.1:" + port +
                  " does not match the recorded key");
    // The record is looked up by host text, so "localhost" has no entry yet and its key is
    // accepted as a first one. The refused attempt used up no id, hence "0".
    EXPECT_EQ(h.ok("connect_ssh", {{"sessionId", save(h, *sshd, password_auth(), "localhost")}}), "0");
}

}  // namespace

namespace {

// A server whose greeting is held back past connect_ssh's wait: once the timeout is answered,
// the worker is stopped before it can log in, even when the server then gets through.
TEST(ConnectSsh, GivenUpConnectNeverLogsInLater) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    h.login_new_user();
    // The session points at the relay's port, so the client gets a TCP connection but no greeting
    // from the server behind it.
    testsupport::TcpRelay relay(sshd->port(), /*hold_server_bytes=*/true);
    const auto session = save(h, *sshd, password_auth(), "127.0.0.1", relay.port());
    // The log may already hold logins, so the count is compared with the one taken before the
    // attempt.
    const auto logins = [&] { return count_of(sshd->log(), "Accepted password for"); };
    const std::size_t before = logins();

    EXPECT_EQ(h.fails("connect_ssh", {{"sessionId", session}}),
              "Connection timeout: no response from server");
    // Released only after the timeout has been answered: a worker still running would now receive
    // the greeting and could go on to log in.
    relay.release();
    // The client's end of the path is over once its worker has stopped or finished.
    ASSERT_TRUE(testsupport::wait_until([&] { return relay.accepted() == 1 && relay.ended() == 1; },
                                        std::chrono::seconds(30)));
    EXPECT_EQ(logins(), before) << sshd->log();
    EXPECT_EQ(h.state().ssh_connections.lock().value()->size(), 0u);
}

}  // namespace
