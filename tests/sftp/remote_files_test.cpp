/*
 * Tests drive the SFTP commands through a `Harness` against a real sshd and check each outcome
 * from up to three sides: the command's answer, the files on disk, and the requests in the
 * server's log. The remote folder lies on the same machine, so tests prepare and inspect it with
 * plain filesystem calls while the commands reach it through the server. Tests that read the log
 * first restart the server with `true`, then open their session. Helpers add the session id to
 * arguments, hand files to the login account and rebuild the order in which the server lists a
 * folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/sftp_support.hpp"

namespace {

using testing::HasSubstr;
using namespace sftptest;
namespace fs = std::filesystem;

// The requests the server logged, as "verb path" lines, for the given verbs.
std::vector<std::string> logged(const Sshd& sshd, const std::regex& verbs) {
    std::vector<std::string> found;
    const std::string log = sshd.sftp_log();
    // The optional ` name` lets a line such as `mkdir name "/a" mode 0777` come out as `mkdir /a`,
    // the same shape as verbs followed directly by their path.
    const std::regex line(R"re((\w+)(?: name)? "([^"]*)")re");
    // The iterator points into `log` and `line`, so both must be named variables that outlive the
    // loop.
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        // The whole verb has to match: `mkdir` picks only that word, and several verbs need an
        // alternation such as `opendir|remove|rmdir`.
        if (std::regex_match((*it)[1].str(), verbs)) found.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    return found;
}

// Hands everything below `root` to the test account, as if the server had made it.
void give_to_account(const fs::path& root) {
    const passwd* account = ::getpwnam(Sshd::user);
    // A failed ASSERT returns from this helper only; the calling test carries on with whatever
    // ownership was set so far.
    ASSERT_NE(account, nullptr);
    // The iterator below yields what is inside `root` but not `root` itself, so it is changed
    // separately.
    ASSERT_EQ(::lchown(root.c_str(), account->pw_uid, account->pw_gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Changes a symlink itself and not its target. The iterator does not descend through
        // directory links either, so a tree linked from here keeps its owner.
        ASSERT_EQ(::lchown(entry.path().c_str(), account->pw_uid, account->pw_gid), 0);
    }
}

// The names of a local folder in the order its listing gives them, as the server reads it too.
std::vector<std::string> listing_order(const fs::path& folder) {
    std::vector<std::string> names;
    // Left unsorted on purpose of the comparison: the order is whatever the filesystem gives, so
    // it matches the server's only while the folder stays unchanged between the two readings.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

// Takes the arguments by value, so the caller's object is untouched; with none given, the result
// holds just the session id.
Json at(std::uint64_t id, Json rest = Json::object()) {
    rest["sftpId"] = id;
    return rest;
}

TEST(RemoteFiles, BrowseAndChangeAFolder) {
    TAVRO_REQUIRE_SSHD(sshd);
    sshd->restart_with(true);
    Harness h;
    RemoteFolder remote;
    const auto id = open_sftp(h, *sshd);

    EXPECT_EQ(h.ok("get_sftp_home_directory", at(id)), "/home/tavrotest");
    EXPECT_EQ(h.ok("list_sftp_directory", at(id, {{"path", remote.path().string()}})), Json::array());

    EXPECT_TRUE(h.ok("sftp_create_directory", at(id, {{"path", remote / "made"}})).is_null());
    // The same path twice: an existing directory is an error here, unlike in the recursive
    // command, and the next call shows that missing parents are not made.
    EXPECT_EQ(h.fails("sftp_create_directory", at(id, {{"path", remote / "made"}})),
              "Failed to create directory");
    EXPECT_EQ(h.fails("sftp_create_directory", at(id, {{"path", remote / "no/such"}})),
              "Failed to create directory");
    EXPECT_TRUE(h.ok("sftp_rename", at(id, {{"oldPath", remote / "made"}, {"newPath", remote / "renamed"}}))
                    .is_null());
    // The first rename moved `made` away, so this one has no source.
    EXPECT_EQ(h.fails("sftp_rename", at(id, {{"oldPath", remote / "made"}, {"newPath", remote / "x"}})),
              "Failed to rename");
    EXPECT_TRUE(fs::is_directory(remote.path() / "renamed"));

    // Only the low 16 bits travel: 66,029 is 65,536 + 0o755.
    EXPECT_TRUE(
        h.ok("sftp_set_permissions", at(id, {{"path", remote / "renamed"}, {"mode", 0700}})).is_null());
    EXPECT_TRUE(
        h.ok("sftp_set_permissions", at(id, {{"path", remote / "renamed"}, {"mode", 66029}})).is_null());
    EXPECT_EQ(h.fails("sftp_set_permissions", at(id, {{"path", remote / "gone"}, {"mode", 0644}})),
              "Failed to set permissions");
    const std::string log = sshd->sftp_log();
    // This is the mode the client asked for; the server's umask may still lower what lands on
    // disk.
    EXPECT_THAT(log, HasSubstr("mkdir name \"" + (remote / "made") + "\" mode 0777"));
    EXPECT_THAT(log, HasSubstr("set \"" + (remote / "renamed") + "\" mode 0755"));

    write_file(remote.path() / "plain.txt", "12345");
    // A relative link to a directory, so the listing must tell the link from what it points at.
    ASSERT_EQ(::symlink("renamed", (remote.path() / "link").c_str()), 0);
    const Json listed = h.ok("list_sftp_directory", at(id, {{"path", remote.path().string()}}));
    ASSERT_EQ(listed.size(), 3u) << listed.dump();
    for (const auto& entry : listed) {
        const std::string name = entry["name"];
        SCOPED_TRACE(name);
        EXPECT_EQ(entry["path"], remote / name);
        struct stat st {};
        // The link is described itself, not followed: its type bits say link, and `is_directory`
        // below must be false although its target is a directory.
        ASSERT_EQ(::lstat((remote / name).c_str(), &st), 0);
        EXPECT_EQ(entry["permissions"], st.st_mode);
        EXPECT_EQ(entry["modified"], st.st_mtime);
        EXPECT_EQ(entry["is_directory"], name == "renamed");
        if (name == "renamed") {
            // The mode carries the file type as well: 040000 for a directory plus 0755 for its
            // permissions.
            EXPECT_EQ(entry["permissions"], 040755);
        }
        if (name == "plain.txt") {
            EXPECT_EQ(entry["size"], 5);
        }
        // Compared as a sequence, so a missing key, an extra one or a changed order fails.
        EXPECT_EQ(
            std::vector<std::string>({"name", "path", "is_directory", "size", "modified", "permissions"}),
            [&] {
                std::vector<std::string> keys;
                for (const auto& [k, v] : entry.items()) keys.push_back(k);
                return keys;
            }());
    }
    // A trailing slash is kept as given; the root gets no doubled slash.
    EXPECT_EQ(h.ok("list_sftp_directory", at(id, {{"path", remote.path().string() + "/"}}))[0]["path"]
                  .get<std::string>()
                  .find(remote.path().string() + "//"),
              0u);
    bool saw_tmp = false;
    for (const auto& entry : h.ok("list_sftp_directory", at(id, {{"path", "/"}}))) {
        // What else stands in the root depends on the machine, so only `/tmp` is looked for; a
        // path of `//tmp` would not count.
        saw_tmp = saw_tmp || (entry["name"] == "tmp" && entry["path"] == "/tmp");
    }
    EXPECT_TRUE(saw_tmp);
    // The server sends at most 100 names per READDIR: several batches, all kept in its order.
    fs::create_directory(remote.path() / "many");
    // At 100 names a batch, 250 files need at least three answers, so a client that stops early or
    // mixes up batches is noticed.
    for (int i = 0; i < 250; ++i) write_file(remote.path() / "many" / ("n" + std::to_string(i)), "");
    std::vector<std::string> many;
    for (const auto& entry : h.ok("list_sftp_directory", at(id, {{"path", remote / "many"}}))) {
        many.push_back(entry["name"]);
    }
    EXPECT_EQ(many, listing_order(remote.path() / "many"));
    EXPECT_EQ(h.fails("list_sftp_directory", at(id, {{"path", remote / "plain.txt"}})),
              "Failed to read directory");
    EXPECT_EQ(h.fails("list_sftp_directory", at(id, {{"path", remote / "missing"}})),
              "Failed to read directory");

    EXPECT_EQ(h.fails("sftp_delete", at(id, {{"path", remote / "missing"}, {"isDirectory", false}})),
              "Failed to remove file");
    // The caller's `isDirectory` picks the kind of removal: a directory sent as a file fails at
    // the remove, and a file sent as a directory fails at the first read.
    EXPECT_EQ(h.fails("sftp_delete", at(id, {{"path", remote / "renamed"}, {"isDirectory", false}})),
              "Failed to remove file");
    EXPECT_EQ(h.fails("sftp_delete", at(id, {{"path", remote / "plain.txt"}, {"isDirectory", true}})),
              "Failed to read directory for deletion");
    EXPECT_TRUE(
        h.ok("sftp_delete", at(id, {{"path", remote / "plain.txt"}, {"isDirectory", false}})).is_null());
    EXPECT_FALSE(fs::exists(remote.path() / "plain.txt"));
}

TEST(RemoteFiles, TextFilesAreWholeStrictUtf8) {
    TAVRO_REQUIRE_SSHD(sshd);
    sshd->restart_with(true);
    Harness h;
    RemoteFolder remote;
    const auto id = open_sftp(h, *sshd);
    // Both lambdas return the raw answer of `call`, so one helper serves the cases that succeed
    // and those that fail.
    const auto write = [&](const std::string& name, const std::string& content) {
        return h.call("sftp_write_file", at(id, {{"path", remote / name}, {"content", content}}));
    };
    const auto read = [&](const std::string& name) {
        return h.call("sftp_read_file", at(id, {{"path", remote / name}}));
    };

    const std::string big(100'000, 'x');
    const struct {
        const char* name;
        std::string content;
    } texts[] = {
        {"accent.txt", "é"}, {"empty.txt", ""}, {"bom.txt", "\xEF\xBB\xBFhello\r\n"}, {"big.txt", big}};
    for (const auto& t : texts) {
        SCOPED_TRACE(t.name);
        const auto written = write(t.name, t.content);
        ASSERT_TRUE(written.ok) << written.failure;
        // The answer counts bytes, not characters: `é` is two bytes in UTF-8.
        EXPECT_EQ(written.value, t.content.size());
        EXPECT_EQ(read_file(remote.path() / t.name), t.content);
        const auto back = read(t.name);
        ASSERT_TRUE(back.ok) << back.failure;
        EXPECT_EQ(back.value, t.content);
    }
    // Written again with less: emptied first, so nothing of the old content stays.
    ASSERT_TRUE(write("big.txt", "short").ok);
    EXPECT_EQ(read_file(remote.path() / "big.txt"), "short");
    ASSERT_TRUE(write("accent.txt", "").ok);
    EXPECT_EQ(read_file(remote.path() / "accent.txt"), "");

    const std::string log = sshd->sftp_log();
    EXPECT_THAT(log, HasSubstr("open \"" + (remote / "empty.txt") + "\" flags WRITE,CREATE,EXCL mode 0666"));
    // Both spaces matter: the flag list in this line is empty.
    EXPECT_THAT(log, HasSubstr("open \"" + (remote / "empty.txt") + "\" flags  mode 0666"));

    // 0xFF occurs nowhere in valid UTF-8. One such byte must fail the whole read instead of being
    // replaced or dropped.
    write_file(remote.path() / "binary.bin", std::string("ok\xFFok", 5));
    EXPECT_EQ(read("binary.bin").failure, "Failed to convert file contents to UTF-8");
    EXPECT_EQ(read("missing.txt").failure, "Failed to open remote file");
    EXPECT_EQ(write("no/such/folder.txt", "x").failure, "Failed to create remote file");
    // A device that takes no byte: the OPEN works, the WRITE does not.
    EXPECT_EQ(h.call("sftp_write_file", at(id, {{"path", "/dev/full"}, {"content", "x"}})).failure,
              "Failed to write to remote file");
    fs::create_directory(remote.path() / "folder");
    const auto folder = read("folder");
    // A server may refuse a folder at the open or only at the first read, so either text will do.
    EXPECT_TRUE(folder.failure == "Failed to open remote file" ||
                folder.failure == "Failed to read remote file")
        << folder.failure;

    // Held in memory whole, so a file beyond 16 MiB is refused; one of exactly 16 MiB is not.
    const std::string limit(16 * 1024 * 1024, 'a');
    write_file(remote.path() / "limit.txt", limit);
    const auto at_limit = read("limit.txt");
    ASSERT_TRUE(at_limit.ok) << at_limit.failure;
    EXPECT_EQ(at_limit.value.get<std::string>().size(), limit.size());
    // 16,777,216 bytes pass above; this one more byte must fail.
    write_file(remote.path() / "over.txt", limit + "b");
    EXPECT_EQ(read("over.txt").failure, "Failed to read remote file");
}

TEST(RemoteFiles, DeleteWalksTheTreeInTheServersOrder) {
    TAVRO_REQUIRE_SSHD(sshd);
    sshd->restart_with(true);
    Harness h;
    RemoteFolder remote;
    RemoteFolder elsewhere;
    const auto id = open_sftp(h, *sshd);

    const fs::path top = remote.path() / "top";
    fs::create_directories(top / "a");
    fs::create_directories(top / "b");
    fs::create_directories(top / ".hidden");
    write_file(top / "a" / "x.txt", "x");
    write_file(top / "y.txt", "y");
    // Three dots make an ordinary file name, which must not be skipped along with `.` and `..`.
    write_file(top / "...", "dots");
    write_file(elsewhere.path() / "kept.txt", "kept");
    // The walk must remove this link and not enter it; `kept.txt` behind it shows whether it did.
    fs::create_directory_symlink(elsewhere.path(), top / "link");
    // Comes after the whole tree is built, since entries made later would keep their old owner and
    // the account could not empty their folders.
    give_to_account(top);

    // What the server must see: each directory read before its first removal, depth first in
    // the listing order, each directory removed right after its last entry.
    std::vector<std::string> expected = {"opendir " + top.string()};
    // The order has to be read before the delete, while the tree still exists.
    for (const auto& name : listing_order(top)) {
        const fs::path p = top / name;
        // `symlink_status` does not follow links, so `link` falls to the plain remove below.
        if (fs::is_directory(fs::symlink_status(p))) {
            expected.push_back("opendir " + p.string());
            // Goes one level deep only, which suits this tree; a subfolder inside `a` would be
            // wrongly expected as a remove. Folder `a` gives opendir, remove of `x.txt`, rmdir;
            // the empty `b` gives opendir and rmdir.
            for (const auto& inner : listing_order(p)) expected.push_back("remove " + (p / inner).string());
            expected.push_back("rmdir " + p.string());
        } else {
            expected.push_back("remove " + p.string());
        }
    }
    expected.push_back("rmdir " + top.string());

    EXPECT_TRUE(h.ok("sftp_delete", at(id, {{"path", top.string()}, {"isDirectory", true}})).is_null());
    // The full sequence must be equal, so an extra, missing or reordered request fails.
    EXPECT_EQ(logged(*sshd, std::regex("opendir|remove|rmdir")), expected);
    EXPECT_FALSE(fs::exists(top));
    EXPECT_EQ(read_file(elsewhere.path() / "kept.txt"), "kept");
}

// Three trees make the walk fail at each of its three steps in turn: reading a directory, removing
// a file and removing a directory.
TEST(RemoteFiles, DeleteStopsAtTheFirstRefusal) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    RemoteFolder remote;
    const auto id = open_sftp(h, *sshd);

    // A directory several levels down that the account may not read.
    const fs::path top = remote.path() / "top";
    fs::create_directories(top / "one" / "two" / "locked");
    write_file(top / "one" / "two" / "locked" / "inside.txt", "i");
    give_to_account(top);
    // Mode 0 shuts out even the owning account, and must come after `inside.txt` is written and
    // the tree handed over.
    ASSERT_EQ(::chmod((top / "one" / "two" / "locked").c_str(), 0), 0);
    EXPECT_EQ(h.fails("sftp_delete", at(id, {{"path", top.string()}, {"isDirectory", true}})),
              "Failed to read directory for deletion");
    EXPECT_TRUE(fs::exists(top / "one" / "two" / "locked" / "inside.txt"));
    ::chmod((top / "one" / "two" / "locked").c_str(), 0755);

    // A file in a folder the account may not write stays, and so does the folder above it.
    const fs::path fixed = remote.path() / "fixed";
    fs::create_directories(fixed / "sealed");
    write_file(fixed / "sealed" / "stays.txt", "s");
    give_to_account(fixed);
    // Removing a file needs write permission on its folder, not on the file. With 0555 the account
    // can still list `sealed`, so the walk gets past the read and fails at the remove.
    ASSERT_EQ(::chmod((fixed / "sealed").c_str(), 0555), 0);
    EXPECT_EQ(h.fails("sftp_delete", at(id, {{"path", fixed.string()}, {"isDirectory", true}})),
              "Failed to remove file");
    EXPECT_TRUE(fs::exists(fixed / "sealed" / "stays.txt"));
    ::chmod((fixed / "sealed").c_str(), 0755);

    // The top itself cannot go when its parent is sealed.
    const fs::path parent = remote.path() / "parent";
    fs::create_directories(parent / "empty");
    give_to_account(parent);
    ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
    // The empty folder reads without trouble, but its rmdir needs write permission on `parent`.
    EXPECT_EQ(h.fails("sftp_delete", at(id, {{"path", (parent / "empty").string()}, {"isDirectory", true}})),
              "Failed to remove directory");
    ::chmod(parent.c_str(), 0755);
}

TEST(RemoteFiles, ManyFoldersAreMadeParentsFirst) {
    TAVRO_REQUIRE_SSHD(sshd);
    sshd->restart_with(true);
    Harness h;
    RemoteFolder remote;
    const auto id = open_sftp(h, *sshd);
    const std::string r = remote.path().string();

    fs::create_directory(remote.path() / "x");  // already there: fails quietly
    // Children stand before their parents and `/a` appears twice, so sending the paths as given
    // would fail at `/a/b/c`.
    const std::vector<std::string> paths = {r + "/a/b/c", r + "/a", r + "/a/b", r + "/x", r + "/a"};
    EXPECT_TRUE(h.ok("sftp_create_directories_recursive", at(id, {{"paths", paths}})).is_null());
    // Shallow paths go first and equal depths keep their given order: `/a`, `/x`, `/a`, then
    // `/a/b`, then `/a/b/c`. The duplicate is sent again, and its failure, like that of `/x`, does
    // not change the null answer.
    EXPECT_EQ(logged(*sshd, std::regex("mkdir")),
              (std::vector<std::string>{"mkdir " + r + "/a", "mkdir " + r + "/x", "mkdir " + r + "/a",
                                        "mkdir " + r + "/a/b", "mkdir " + r + "/a/b/c"}));
    EXPECT_TRUE(fs::is_directory(remote.path() / "a" / "b" / "c"));
    EXPECT_TRUE(h.ok("sftp_create_directories_recursive", at(id, {{"paths", Json::array()}})).is_null());
}

}  // namespace
