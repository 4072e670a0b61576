// SFTP sessions on a server that is not OpenSSH (AsyncSSH, serving its own folder as "/"): the
// login shared with terminals, then a short round of listing, uploading and downloading.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/asyncssh_fixture.hpp"
#include "support/fixture_tools.hpp"
#include "support/harness.hpp"
#include "support/sftp_support.hpp"
#include "support/temp_dir.hpp"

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

TEST(AsyncSshSftp, KeyboardInteractivePasswordServesARound) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    const std::string password = "Tavro-kbd-pw-2";
    server->set_account("kbd-sftp",
                        {{"keyboard-interactive"}, std::nullopt, {{{{"Password: ", false}}, {password}}}});
    const auto& root = server->sftp_root();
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

    EXPECT_EQ(h.ok("sftp_upload_file", {{"sftpId", id},
                                        {"transferId", "t-up"},
                                        {"localPath", (local.path() / "up.bin").string()},
                                        {"remotePath", "/up.bin"}}),
              up.size());
    EXPECT_TRUE(sftptest::read_file(root / "up.bin") == up);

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
    EXPECT_EQ(count_of(server->log(), "answers from kbd-sftp: [\"" + password + "\"]"), 1u);
}

}  // namespace
