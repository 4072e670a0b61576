// SFTP sessions on a server that is not OpenSSH (AsyncSSH, serving its own folder as "/"), through
// the login shared with terminals.
#include <gtest/gtest.h>

#include <string>

#include "support/asyncssh_fixture.hpp"
#include "support/fixture_tools.hpp"
#include "support/harness.hpp"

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
    const auto session = testsupport::save_asyncssh_session(
        h, *server, "rsa-sftp", {{"authType", "key"}, {"key", server->rsa_key()}});
    constexpr int logins = 20;
    for (int i = 0; i < logins; ++i) {
        SCOPED_TRACE("login " + std::to_string(i + 1));
        const auto answer = h.call("start_sftp_session", {{"sessionId", session}});
        ASSERT_TRUE(answer.ok) << answer.failure;
        EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", answer.value}}).is_null());
    }
    ASSERT_TRUE(server->wait_closed("rsa-sftp", logins));
    const std::string log = server->log();
    EXPECT_EQ(count_of(log, "Auth for user rsa-sftp succeeded"), static_cast<std::size_t>(logins)) << log;
}

}  // namespace
