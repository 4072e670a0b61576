// Logins against a server that is not OpenSSH: AsyncSSH sends its extension info (and with it the
// RSA signature algorithms it takes) right after the key exchange. Its log shows what reached it.
#include <gtest/gtest.h>

#include <string>

#include "ssh_support.hpp"
#include "support/asyncssh_fixture.hpp"
#include "support/fixture_tools.hpp"
#include "support/harness.hpp"

namespace {

using bridge::Json;
using testsupport::AsyncSshd;
using testsupport::count_of;
using testsupport::Harness;

// Connects the saved session, checks that the server's shell greets its user and closes again.
void connect_and_close(Harness& h, std::int64_t session, const std::string& user) {
    const auto answer = h.call("connect_ssh", {{"sessionId", session}});
    ASSERT_TRUE(answer.ok) << answer.failure;
    const std::string id = answer.value.get<std::string>();
    const std::string greeting = "asyncssh shell for " + user;
    EXPECT_NE(sshtest::read_output_until(h, id, greeting).find(greeting), std::string::npos);
    EXPECT_TRUE(h.ok("close_ssh_connection", {{"connectionId", std::stoll(id)}}).is_null());
}

// The server's signature algorithms arrive a moment after the key exchange: one login proves
// nothing, so it logs in many times in a row, and each time the server saw the key offered.
TEST(AsyncSshLogin, RsaKeyLogsInEveryTime) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    server->set_account("rsa", {{"publickey"}, std::nullopt, {}});
    Harness h;
    h.login_new_user();
    const auto session = testsupport::save_asyncssh_session(
        h, *server, "rsa", {{"authType", "key"}, {"key", server->rsa_key()}});
    constexpr int logins = 20;
    for (int i = 0; i < logins; ++i) {
        SCOPED_TRACE("login " + std::to_string(i + 1));
        connect_and_close(h, session, "rsa");
    }
    ASSERT_TRUE(server->wait_closed("rsa", logins));
    const std::string log = server->log();
    EXPECT_EQ(count_of(log, "Auth for user rsa succeeded"), static_cast<std::size_t>(logins)) << log;
    EXPECT_GE(count_of(log, "public key offered by rsa: "), static_cast<std::size_t>(logins));
    EXPECT_EQ(count_of(log, "Verifying request with ssh-rsa key"), 0u);
}

// A server that verifies RSA signatures by SHA-1 alone: libssh refuses to sign so, without offering
// the key, and says why.
TEST(AsyncSshLogin, RsaKeyLibsshWillNotOfferSaysWhy) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    server->set_account("rsa-sha1", {{"publickey"}, std::nullopt, {}});
    Harness h;
    h.login_new_user();
    const auto session = testsupport::save_asyncssh_session(
        h, *server, "rsa-sha1", {{"authType", "key"}, {"key", server->rsa_key()}}, server->sha1_rsa_port());
    EXPECT_EQ(
        h.fails("connect_ssh", {{"sessionId", session}}),
        "Public key authentication failed\n\nCaused by:\n    The key algorithm 'ssh-rsa' is not allowed "
        "to be used by PUBLICKEY_ACCEPTED_TYPES configuration option");
    ASSERT_TRUE(server->wait_closed("rsa-sha1", 1));
    EXPECT_EQ(server->log().find("public key offered by rsa-sha1"), std::string::npos);
}

}  // namespace
