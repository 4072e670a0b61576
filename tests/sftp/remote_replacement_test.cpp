// What a save leaves on the server: a file of the login's own is replaced whole, by a new file
// with its mode, and only once all of the new text is there; anything a rename would change
// (a link, another's file, hard links, a folder that takes no new file) is written in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "support/asyncssh_fixture.hpp"
#include "support/fixture_tools.hpp"
#include "support/sftp_support.hpp"

namespace {

using namespace sftptest;
namespace fs = std::filesystem;

Json at(std::uint64_t id, Json args) {
    args["sftpId"] = id;
    return args;
}

// What was there before the save, read through a descriptor opened then: the old text when the
// file was replaced, the new one when it was written in place.
std::string read_fd(int fd) {
    std::string bytes(64, '\0');
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
}

struct StatOf {
    uid_t uid = 0;
    mode_t mode = 0;
    nlink_t links = 0;
};

StatOf lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_mode, st.st_nlink};
}

TEST(RemoteReplacement, ASaveReplacesOnlyWhatARenameKeepsWhole) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    const auto id = open_sftp(h, *sshd);
    const passwd* account = ::getpwnam(Sshd::user);
    ASSERT_NE(account, nullptr);
    const uid_t own = account->pw_uid;
    const std::string old_text = "old text\n";
    const std::string new_text = "the new text, longer than the old\n";

    const struct Case {
        const char* name;
        // Makes the target in the folder; the path saved to comes back.
        std::function<std::string(const RemoteFolder&)> make;
        bool replaced;
        uid_t owner;  // of the file the text lands in
    } cases[] = {
        {"own file, mode 0640",
         [&](const RemoteFolder& f) {
             write_file(f / "own.txt", old_text);
             hand_to_account(f / "own.txt");
             ::chmod((f / "own.txt").c_str(), 0640);
             return f / "own.txt";
         },
         true, own},
        {"link to an own file",
         [&](const RemoteFolder& f) {
             write_file(f / "linked.txt", old_text);
             hand_to_account(f / "linked.txt");
             fs::create_symlink("linked.txt", f / "link");
             return f / "link";
         },
         false, own},
        {"own file with a second link",
         [&](const RemoteFolder& f) {
             write_file(f / "twin.txt", old_text);
             hand_to_account(f / "twin.txt");
             fs::create_hard_link(f / "twin.txt", f / "twin-too.txt");
             return f / "twin.txt";
         },
         false, own},
        {"another user's file",
         [&](const RemoteFolder& f) {
             write_file(f / "root.txt", old_text);
             ::chmod((f / "root.txt").c_str(), 0666);
             return f / "root.txt";
         },
         false, 0},
        {"own file in a folder that takes no new file",
         [&](const RemoteFolder& f) {
             write_file(f / "sealed.txt", old_text);
             hand_to_account(f / "sealed.txt");
             ::chmod(f.path().c_str(), 0555);
             return f / "sealed.txt";
         },
         false, own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFolder folder;
        const std::string path = c.make(folder);
        const std::string lands_in = fs::canonical(path);
        const auto before = lstat_of(path);
        const auto names_before = names_in(folder.path());
        const platform::UniqueFd held(::open(lands_in.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(held.valid());

        const auto saved = h.call("sftp_write_file", at(id, {{"path", path}, {"content", new_text}}));
        ASSERT_TRUE(saved.ok) << saved.failure;
        EXPECT_EQ(saved.value, new_text.size());
        EXPECT_EQ(read_file(path), new_text);
        EXPECT_EQ(read_fd(held.get()), c.replaced ? old_text : new_text);
        const auto after = lstat_of(path);
        EXPECT_EQ(after.mode, before.mode);  // a link stays a link, a file keeps its mode
        EXPECT_EQ(after.links, before.links);
        EXPECT_EQ(lstat_of(lands_in).uid, c.owner);
        EXPECT_EQ(names_in(folder.path()), names_before);
        ::chmod(folder.path().c_str(), 0755);
    }
}

// The server's process may write no file beyond 512 KiB (its writes then fail, as on a full disk):
// a save of 2 MiB fails part-way.
TEST(RemoteReplacement, ASaveThatFailsHalfWayLeavesTheOldText) {
    TAVRO_REQUIRE_SSHD(sshd);
    sshd->restart_with(false,
                       "ForceCommand /bin/sh -c \"trap '' XFSZ; ulimit -f 1024; exec "
                       "/usr/lib/openssh/sftp-server\"");
    struct Restore {
        testsupport::Sshd* sshd;
        ~Restore() { sshd->restart_with(false); }
    } restore{sshd};
    Harness h;
    RemoteFolder remote;
    const auto id = open_sftp(h, *sshd);
    write_file(remote.path() / "kept.txt", "old text\n");
    hand_to_account(remote / "kept.txt");
    const std::string too_big(2 * 1024 * 1024, 'n');

    for (const char* name : {"kept.txt", "new.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(h.call("sftp_write_file", at(id, {{"path", remote / name}, {"content", too_big}})).failure,
                  "Failed to write to remote file");
        // The old file whole, and no file cut short nor left aside.
        EXPECT_EQ(names_in(remote.path()), std::vector<std::string>{"kept.txt"});
        EXPECT_EQ(read_file(remote.path() / "kept.txt"), "old text\n");
    }
}

// A server of old takes no posix-rename: there the old file goes first, then the new one is renamed
// over its name. Where it is offered, it is what puts the new file in place.
TEST(RemoteReplacement, WithoutPosixRenameTheOldFileGoesFirst) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    const auto& root = server->sftp_root();
    const struct {
        const char* user;
        bool without_posix_rename;
        const char* request_seen;
        const char* request_not_seen;
    } cases[] = {
        {"posix-sftp", false, "Received POSIX rename request", "Received rename request"},
        {"old-sftp", true, "Received rename request", "Received POSIX rename request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        testsupport::AsyncSshd::Account account{{"password"}, "Tavro-old-pw-3", {}};
        account.without_posix_rename = c.without_posix_rename;
        server->set_account(c.user, account);
        const std::string name = std::string(c.user) + ".txt";
        write_file(root / name, "old text\n");
        ::chmod((root / name).c_str(), 0604);
        const platform::UniqueFd held(::open((root / name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(held.valid());

        Harness h;
        h.login_new_user();
        const auto session = testsupport::save_asyncssh_session(
            h, *server, c.user, {{"authType", "password"}, {"password", "Tavro-old-pw-3"}});
        const auto started = h.call("start_sftp_session", {{"sessionId", session}});
        ASSERT_TRUE(started.ok) << started.failure;
        const auto id = started.value.get<std::uint64_t>();
        EXPECT_EQ(h.ok("sftp_write_file", at(id, {{"path", "/" + name}, {"content", "new text\n"}})), 9);
        EXPECT_EQ(read_file(root / name), "new text\n");
        EXPECT_EQ(read_fd(held.get()), "old text\n");
        EXPECT_EQ(lstat_of(root / name).mode & 07777, 0604u);
        EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", id}}).is_null());
        ASSERT_TRUE(server->wait_closed(c.user, 1));
        const std::string log = server->log();
        const auto renamed = [&](const std::string& request) {
            return std::regex(request + " from /\\.tavro-part-[0-9a-f]{16} to /" + name + "\n");
        };
        EXPECT_TRUE(std::regex_search(log, renamed(c.request_seen))) << log;
        EXPECT_FALSE(std::regex_search(log, renamed(c.request_not_seen))) << log;
    }
}

// Where the old file went first but the rename then fails, the new bytes are the only copy: they
// stay under their temporary name, and the save answers its failure.
TEST(RemoteReplacement, ARenameRefusedAfterTheRemoveKeepsTheNewBytes) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    const auto& root = server->sftp_root();
    testsupport::AsyncSshd::Account account{{"password"}, "Tavro-old-pw-4", {}};
    account.renames_refused = true;
    server->set_account("refusing-sftp", account);
    const fs::path folder = root / "refusing";
    fs::create_directories(folder);
    write_file(folder / "saved.txt", "old text\n");

    Harness h;
    h.login_new_user();
    const auto session = testsupport::save_asyncssh_session(
        h, *server, "refusing-sftp", {{"authType", "password"}, {"password", "Tavro-old-pw-4"}});
    const auto started = h.call("start_sftp_session", {{"sessionId", session}});
    ASSERT_TRUE(started.ok) << started.failure;
    const auto id = started.value.get<std::uint64_t>();
    EXPECT_EQ(h.call("sftp_write_file", at(id, {{"path", "/refusing/saved.txt"}, {"content", "new text\n"}}))
                  .failure,
              "Failed to write to remote file");
    const auto names = names_in(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names.front(), std::regex("\\.tavro-part-[0-9a-f]{16}"))) << names.front();
    EXPECT_EQ(read_file(folder / names.front()), "new text\n");
    EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", id}}).is_null());
}

}  // namespace
