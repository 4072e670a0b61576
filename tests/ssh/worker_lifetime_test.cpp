// Every thread an SSH connection starts is gone by the time its owner is: closing, logout, a
// failed connect and the end of the whole state leave no thread of ours behind. (A connect cut
// short at its timeout: SshConnection.SilentServerTimesOutAfterThreeSeconds.)
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "ssh/ssh_connection.hpp"
#include "ssh_support.hpp"
#include "support/harness.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"

namespace {

using namespace sshtest;
using bridge::Json;
using testsupport::thread_count;

// Counted at once, never waited for: an owner that has let go must already have joined.
TEST(SshWorker, ReleasedAndFailedConnectionsLeaveNoThread) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDataHome home;
    const struct {
        const char* name;
        std::function<void()> act;
    } cases[] = {
        {"eight connections released",
         [&] {
             std::vector<std::unique_ptr<ssh::SshConnection>> open;
             for (int i = 0; i < 8; ++i) {
                 auto c = ssh::SshConnection::connect(password_config(*sshd));
                 ASSERT_TRUE(c.ok()) << c.error().message();
                 open.push_back(std::move(c).value());
             }
         }},
        {"a refused login",
         [&] { EXPECT_FALSE(ssh::SshConnection::connect(password_config(*sshd, "wrong password")).ok()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = thread_count();
        c.act();
        EXPECT_EQ(thread_count(), before);
    }
}

TEST(SshWorker, CloseLogoutAndTheEndOfTheStateLeaveNoThread) {
    TAVRO_REQUIRE_SSHD(sshd);
    ::setenv("SHELL", "/bin/sh", 1);
    const std::size_t at_start = thread_count();
    {
        testsupport::Harness h;
        h.login_new_user();
        const Json session = h.ok("save_session", {{"name", "fixture"},
                                                   {"sessionType", "ssh"},
                                                   {"host", "127.0.0.1"},
                                                   {"port", sshd->port()},
                                                   {"username", testsupport::Sshd::user},
                                                   {"authType", "password"},
                                                   {"password", testsupport::Sshd::password}});
        const auto connect = [&] { return h.ok("connect_ssh", {{"sessionId", session}}).get<std::string>(); };
        ASSERT_EQ(connect(), "0");
        h.ok("send_ssh_command", {{"connectionId", "0"}, {"command", "\n"}});  // the lane runs from now on
        const std::size_t with_one = thread_count();

        ASSERT_EQ(connect(), "1");
        EXPECT_EQ(thread_count(), with_one + 1);
        h.ok("close_ssh_connection", {{"connectionId", 1}});
        EXPECT_EQ(thread_count(), with_one) << "close";

        ASSERT_EQ(connect(), "2");
        ASSERT_EQ(connect(), "3");
        h.ok("logout");
        EXPECT_EQ(thread_count(), with_one - 1) << "logout";

        h.ok("login", {{"username", "alice"}, {"password", "password123"}});
        ASSERT_EQ(connect(), "4");
        h.ok("connect_local");
    }
    // The pool, the lane, the last connection's worker and the local shell's writer.
    EXPECT_EQ(thread_count(), at_start) << "end of the state";
}

}  // namespace
