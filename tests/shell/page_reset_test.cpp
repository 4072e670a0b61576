// A page loaded again (a reload, a new web process), a logout, and the back end they leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "bridge/call_page.hpp"
#include "platform/unique_fd.hpp"
#include "support/sftp_support.hpp"
#include "support/wait.hpp"

namespace {

using namespace sftptest;

TEST(PageReset, TheNewPageFindsNoLoginTerminalShellSftpSessionOrUpload) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    const auto sftp_id = open_sftp(h, *sshd);
    const auto saved = save_session(h, *sshd);
    const std::string terminal = h.ok("connect_ssh", {{"sessionId", saved}}).get<std::string>();
    const std::string shell = h.ok("connect_local").get<std::string>();
    // An OPEN of a pipe for writing holds the server's SFTP process until a reader comes: the
    // upload waits before its first chunk for as long as the test needs.
    write_file(local.path() / "data.bin", pattern(100'000, 3));
    const std::string pipe = remote / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(pipe.c_str(), 0666), 0);
    auto upload = h.start("sftp_upload_file", {{"sftpId", sftp_id},
                                               {"transferId", "transfer-1"},
                                               {"localPath", (local.path() / "data.bin").string()},
                                               {"remotePath", pipe}});
    // A second upload, on a session of its own, under way into a real file: the reset's cancel
    // must still close and remove what it wrote.
    const auto big_sftp_id = h.ok("start_sftp_session", {{"sessionId", saved}}).get<std::uint64_t>();
    {
        std::ofstream(local.path() / "big.bin").close();
        std::filesystem::resize_file(local.path() / "big.bin", std::uintmax_t{1} << 34);
    }
    const std::string big = remote / "big.bin";
    auto big_upload = h.start("sftp_upload_file", {{"sftpId", big_sftp_id},
                                                   {"transferId", "transfer-2"},
                                                   {"localPath", (local.path() / "big.bin").string()},
                                                   {"remotePath", big}});
    ASSERT_TRUE(testsupport::wait_until([&] {
        auto cancels = h.state().upload_cancellations.lock();
        return cancels && (*cancels)->contains("transfer-1");
    }));
    ASSERT_TRUE(testsupport::wait_until([&] {
        std::error_code error;
        return std::filesystem::file_size(big, error) > 0 && !error;
    }));

    h.reset_page();
    EXPECT_EQ(h.fails("get_sessions"), "Not logged in");
    EXPECT_EQ(h.fails("send_ssh_command", {{"connectionId", terminal}, {"command", "echo x\n"}}),
              "Connection not found");
    EXPECT_EQ(h.fails("read_ssh_output", {{"connectionId", terminal}}), "Connection not found");
    EXPECT_EQ(h.fails("send_local_command", {{"connectionId", shell}, {"command", "echo x\n"}}),
              "Local shell not found");
    EXPECT_EQ(h.fails("read_local_output", {{"connectionId", shell}}), "Local shell not found");
    EXPECT_EQ(h.fails("get_sftp_home_directory", {{"sftpId", sftp_id}}), "SFTP session not found");
    const platform::UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_EQ(upload.get().failure, "Transfer cancelled by user");
    EXPECT_EQ(big_upload.get().failure, "Transfer cancelled by user");
    EXPECT_FALSE(std::filesystem::exists(big)) << "the cancelled upload's partial file stayed";
    EXPECT_EQ(h.fails("cancel_sftp_upload", {{"transferId", "transfer-1"}}), "Transfer not found");

    // The new page logs in again; no id of the old page names anything of the new one.
    h.ok("login", {{"username", "alice"}, {"password", "password123"}});
    EXPECT_NE(h.ok("connect_ssh", {{"sessionId", saved}}).get<std::string>(), terminal);
    EXPECT_NE(h.ok("connect_local").get<std::string>(), shell);
    EXPECT_NE(h.ok("start_sftp_session", {{"sessionId", saved}}).get<std::uint64_t>(), sftp_id);
}

// What the first user opened answers nobody after the logout: the next user's page, given the
// same ids, finds none of it.
TEST(Logout, ClosesEverySftpSessionAndLocalShellAsItClosesTheTerminals) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    const auto sftp_id = open_sftp(h, *sshd);
    const auto saved = save_session(h, *sshd);
    const std::string terminal = h.ok("connect_ssh", {{"sessionId", saved}}).get<std::string>();
    const std::string shell = h.ok("connect_local").get<std::string>();
    ASSERT_TRUE(h.call("logout").ok);
    h.login_new_user("bob");

    EXPECT_EQ(h.fails("read_ssh_output", {{"connectionId", terminal}}), "Connection not found");
    EXPECT_EQ(h.fails("read_local_output", {{"connectionId", shell}}), "Local shell not found");
    EXPECT_EQ(h.fails("send_local_command", {{"connectionId", shell}, {"command", "id\n"}}),
              "Local shell not found");
    EXPECT_EQ(h.fails("get_sftp_home_directory", {{"sftpId", sftp_id}}), "SFTP session not found");
    EXPECT_EQ(h.fails("list_sftp_directory", {{"sftpId", sftp_id}, {"path", "/"}}), "SFTP session not found");
    EXPECT_EQ(h.fails("sftp_read_file", {{"sftpId", sftp_id}, {"path", "/etc/hostname"}}),
              "SFTP session not found");
}

// A shell or an SFTP session whose opening is held, by the test, between its start and its place
// in the list, while the page is loaded again or its user logs out: it must close, not stay for
// the page or user that comes next under the id it would have had.
TEST(SessionOwners, WhatOpensAcrossAReloadOrALogoutClosesInsteadOfStaying) {
    TAVRO_REQUIRE_SSHD(sshd);
    struct Row {
        const char* command;
        bool reload;  // else a logout
    };
    const Row rows[] = {{"connect_local", true},
                        {"connect_local", false},
                        {"start_sftp_session", true},
                        {"start_sftp_session", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.command) + (row.reload ? " across a reload" : " across a logout"));
        Harness h;
        h.login_new_user();
        const auto saved = save_session(h, *sshd);
        std::promise<void> arrived;
        std::promise<void> release;
        auto released = release.get_future().share();
        h.state().before_placing = [&] {
            arrived.set_value();
            released.wait();
        };
        const bool local = std::string_view(row.command) == "connect_local";
        auto opening =
            local ? h.start("connect_local") : h.start("start_sftp_session", {{"sessionId", saved}});
        arrived.get_future().wait();
        if (row.reload) {
            h.reset_page();
            EXPECT_EQ(h.fails("get_sessions"), "Not logged in");  // runs once the reset has ended
        } else {
            ASSERT_TRUE(h.call("logout").ok);
        }
        release.set_value();
        // After a logout the page shows it, among its French texts.
        EXPECT_EQ(opening.get().failure,
                  "Fermé à l'ouverture : la page a été rechargée ou l'utilisateur s'est déconnecté");
        h.state().before_placing = nullptr;

        // The next page's or user's own calls, with the id the held one would have had.
        h.login_new_user("bob");
        if (local) {
            EXPECT_EQ(h.fails("read_local_output", {{"connectionId", "local_0"}}), "Local shell not found");
            EXPECT_TRUE((*h.state().local_shells.lock().value()).empty());
        } else {
            EXPECT_EQ(h.fails("get_sftp_home_directory", {{"sftpId", 0}}), "SFTP session not found");
        }
    }
}

// A login sent by a page whose reset had not ended, when that page is loaded again in turn: it must
// not leave the newest page logged in.
TEST(SessionOwners, ALoginWaitingBehindAResetStoresNoneOnceTheNextLoadBegins) {
    Harness h;
    h.login_new_user();
    ASSERT_TRUE(h.call("logout").ok);
    std::future<bridge::Answer> old_login;
    {
        // The first reset waits for this lock: the login sent after it waits for that reset, and
        // the page is loaded once more meanwhile.
        auto held = h.state().current_user.lock();
        ASSERT_TRUE(held);
        h.reset_page();
        old_login = h.start("login", {{"username", "alice"}, {"password", "password123"}});
        h.reset_page();
    }
    const auto answer = old_login.get();
    EXPECT_EQ(answer.failure, bridge::page_gone_text);
    EXPECT_EQ(h.fails("get_sessions"), "Not logged in");
}

}  // namespace
