#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include "platform/unique_fd.hpp"
#include "support/sftp_support.hpp"
#include "support/wait.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;
using namespace sftptest;

Json key_auth(const std::string& key, const char* passphrase = nullptr) {
    Json auth = {{"authType", "key"}, {"key", key}};
    if (passphrase != nullptr) auth["passphrase"] = passphrase;
    return auth;
}

bridge::Answer start(Harness& h, std::int64_t session_id) {
    return h.call("start_sftp_session", {{"sessionId", session_id}});
}

// Every command that names a session, with arguments that would otherwise work.
std::vector<std::pair<std::string, Json>> session_commands(std::uint64_t id, const std::string& folder) {
    const auto with = [id](Json rest) {
        rest["sftpId"] = id;
        return rest;
    };
    return {
        {"get_sftp_home_directory", with({})},
        {"list_sftp_directory", with({{"path", folder}})},
        {"sftp_delete", with({{"path", folder + "/f"}, {"isDirectory", false}})},
        {"sftp_create_directory", with({{"path", folder + "/d"}})},
        {"sftp_create_directories_recursive", with({{"paths", Json::array()}})},
        {"sftp_rename", with({{"oldPath", folder + "/f"}, {"newPath", folder + "/g"}})},
        {"sftp_set_permissions", with({{"path", folder}, {"mode", 0755}})},
        {"sftp_read_file", with({{"path", folder + "/f"}})},
        {"sftp_write_file", with({{"path", folder + "/f"}, {"content", "x"}})},
        {"sftp_download_file", with({{"remotePath", folder + "/f"}, {"localPath", folder + "/copy"}})},
        {"sftp_upload_file",
         with({{"transferId", "t1"}, {"localPath", folder + "/f"}, {"remotePath", folder + "/up"}})},
        {"sftp_upload_folder", with({{"transferId", "t2"}, {"localPath", folder}, {"remotePath", folder}})}};
}

TEST(SftpSessions, IdsOnlyGrowAndClosedOnesAreGone) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    RemoteFolder remote;
    h.login_new_user();
    const auto saved = save_session(h, *sshd);
    for (std::uint64_t expected = 0; expected < 3; ++expected) EXPECT_EQ(start(h, saved).value, expected);

    EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", 1}}).is_null());
    EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", 1}}).is_null());
    EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", 99}}).is_null());
    EXPECT_EQ(h.ok("get_sftp_home_directory", {{"sftpId", 2}}), "/home/tavrotest");
    EXPECT_EQ(start(h, saved).value, 3u);

    write_file(remote.path() / "f", "x");
    for (const std::uint64_t gone : {std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{1} << 63}) {
        for (const auto& [command, args] : session_commands(gone, remote.path().string())) {
            SCOPED_TRACE(command + " on " + std::to_string(gone));
            EXPECT_EQ(h.fails(command, args), "SFTP session not found");
        }
    }
    // Nothing was registered for the upload that found no session, and nothing was read or written.
    EXPECT_EQ(h.fails("cancel_sftp_upload", {{"transferId", "t1"}}), "Transfer not found");
    EXPECT_FALSE(std::filesystem::exists(remote.path() / "up"));
    EXPECT_FALSE(std::filesystem::exists(remote.path() / "copy"));

    // A poisoned list answers so, before anything else is done.
    try {
        auto guard = h.state().sftp_sessions.lock();
        throw std::runtime_error("a task failed while holding the list");
    } catch (const std::runtime_error&) {
    }
    for (const auto& [command, args] : session_commands(0, remote.path().string())) {
        SCOPED_TRACE(command);
        EXPECT_EQ(h.fails(command, args), "poisoned lock: another task failed inside");
    }
    EXPECT_EQ(h.fails("close_sftp_session", {{"sftpId", 0}}), "poisoned lock: another task failed inside");
    EXPECT_EQ(start(h, saved).failure, "poisoned lock: another task failed inside");
}

TEST(SftpSessions, LoginsAndTheirFailures) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    h.login_new_user();
    const struct {
        const char* name;
        Json auth;
        const char* failure;  // null: opens
    } cases[] = {
        {"password", {{"authType", "password"}, {"password", Sshd::password}}, nullptr},
        {"ed25519 key with its passphrase", key_auth(sshd->ed25519_key(), Sshd::key_passphrase), nullptr},
        {"RSA key in PEM form", key_auth(sshd->rsa_pem_key()), nullptr},
        {"refused password",
         {{"authType", "password"}, {"password", "wrong password"}},
         "Erreur de connexion SFTP: Password authentication failed"},
        {"key the server does not know", key_auth(sshd->stranger_key()),
         "Erreur de connexion SFTP: Public key authentication failed"},
        {"key without its passphrase", key_auth(sshd->ed25519_key()),
         "Erreur de connexion SFTP: Failed to parse private key"},
        {"key that is no key", key_auth("not a key"),
         "Erreur de connexion SFTP: Failed to parse private key"},
        {"no password stored", {{"authType", "password"}, {"key", sshd->rsa_pem_key()}}, "Missing password"},
        {"no key stored", {{"authType", "key"}, {"password", Sshd::password}}, "Missing private key"},
    };
    std::uint64_t next_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = start(h, save_session(h, *sshd, c.auth));
        if (c.failure == nullptr) {
            ASSERT_TRUE(answer.ok) << answer.failure;
            EXPECT_EQ(answer.value, next_id++);
        } else {
            EXPECT_EQ(answer.failure, c.failure);
        }
    }
    EXPECT_EQ(start(h, 12345).failure, "Session not found");
    // No server on the port: the connect step's own text.
    Json args = {{"name", "nowhere"},      {"sessionType", "ssh"},   {"host", "127.0.0.1"}, {"port", 1},
                 {"username", Sshd::user}, {"authType", "password"}, {"password", "x"}};
    EXPECT_EQ(start(h, h.ok("save_session", args).get<std::int64_t>()).failure,
              "Erreur de connexion SFTP: Failed to connect to SSH server");
    EXPECT_EQ(start(h, save_session(h, *sshd)).value, next_id);
}

TEST(SftpSessions, AChangedHostKeyIsRefused) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    h.login_new_user();
    const auto saved = save_session(h, *sshd);
    ASSERT_TRUE(start(h, saved).ok);
    sshd->restart_with_new_host_keys();
    EXPECT_EQ(start(h, saved).failure, "Erreur de connexion SFTP: Failed to connect to SSH server");
    // Refused during the key exchange, before any password was sent: nothing accepted since the
    // server last started (earlier tests in this process may have restarted it too).
    const std::string log = sshd->log();
    const auto started = log.rfind("Server listening");
    EXPECT_THAT(log.substr(started == std::string::npos ? log.size() : started),
                Not(HasSubstr("Accepted password")));
}

// A logout closes the login's sessions: nothing opened as one user may answer the next.
TEST(SftpSessions, LogoutClosesOpenSessionsAndStartingOneNeedsALogin) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    const auto id = open_sftp(h, *sshd);
    const auto saved = save_session(h, *sshd);
    EXPECT_TRUE(h.ok("logout").is_null());
    EXPECT_EQ(h.fails("get_sftp_home_directory", {{"sftpId", id}}), "SFTP session not found");
    EXPECT_EQ(start(h, saved).failure, "Not logged in");

    // Both locks are taken before the login is looked at: a poisoned store wins over no login.
    try {
        auto guard = h.state().db.lock();
        throw std::runtime_error("a task failed while holding the store");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(start(h, saved).failure, "poisoned lock: another task failed inside");
}

// A close ends a command still running on the session at once, with the command's own text: here
// a read that the server holds (its one process opens a pipe for reading until a writer comes).
TEST(SftpSessions, ClosingEndsARunningCommandAtOnce) {
    TAVRO_REQUIRE_SSHD(sshd);
    sshd->restart_with(true);
    Harness h;
    RemoteFolder remote;
    const auto id = open_sftp(h, *sshd);
    const std::string pipe = remote / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(pipe.c_str(), 0666), 0);
    auto reading = h.start("sftp_read_file", {{"sftpId", id}, {"path", pipe}});
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return sshd->sftp_log().find("open \"" + pipe + "\"") != std::string::npos; }));
    EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", id}}).is_null());
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reading.get().failure, "Failed to open remote file");
    EXPECT_EQ(h.fails("get_sftp_home_directory", {{"sftpId", id}}), "SFTP session not found");
    // A writer that comes and goes lets the server's process go on to its end.
    const platform::UniqueFd writer(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(writer.valid());
}

// The server asks every second whether the client is alive and gives up after one unanswered
// question: an idle session must keep answering.
TEST(SftpSessions, AnIdleSessionAnswersTheServersKeepalives) {
    TAVRO_REQUIRE_SSHD(sshd);
    sshd->restart_with(false, "ClientAliveInterval 1\nClientAliveCountMax 1\nLogLevel DEBUG\n");
    Harness h;
    const auto id = open_sftp(h, *sshd);
    const auto answered = [&] {
        const std::string log = sshd->log();
        std::size_t count = 0;
        for (auto at = log.find("for keepalive"); at != std::string::npos;
             at = log.find("for keepalive", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_TRUE(testsupport::wait_until([&] { return answered() >= 3; }, std::chrono::seconds(20)))
        << sshd->log();
    EXPECT_THAT(sshd->log(), Not(HasSubstr("Timeout, client not responding")));
    EXPECT_EQ(h.ok("get_sftp_home_directory", {{"sftpId", id}}), "/home/tavrotest");
}

}  // namespace
