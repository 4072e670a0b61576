#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sftp_support.hpp"

namespace {

using testing::HasSubstr;
using namespace sftptest;
namespace fs = std::filesystem;

using namespace std::string_literals;

struct PathCall {
    const char* command;
    Json args;           // "P" stands for the path under test
    const char* answer;  // the failure text; null: answers null
};

// Every command that sends a remote path, with that path in each place it can stand.
std::vector<PathCall> path_calls(const std::string& local, const std::string& good) {
    return {
        {"list_sftp_directory", {{"path", "P"}}, "Failed to read directory"},
        {"sftp_delete", {{"path", "P"}, {"isDirectory", false}}, "Failed to remove file"},
        {"sftp_delete", {{"path", "P"}, {"isDirectory", true}}, "Failed to read directory for deletion"},
        {"sftp_create_directory", {{"path", "P"}}, "Failed to create directory"},
        {"sftp_create_directories_recursive", {{"paths", {"P"}}}, nullptr},
        {"sftp_rename", {{"oldPath", "P"}, {"newPath", good + "/renamed"}}, "Failed to rename"},
        {"sftp_rename", {{"oldPath", good + "/file.txt"}, {"newPath", "P"}}, "Failed to rename"},
        {"sftp_set_permissions", {{"path", "P"}, {"mode", 0600}}, "Failed to set permissions"},
        {"sftp_read_file", {{"path", "P"}}, "Failed to open remote file"},
        {"sftp_write_file", {{"path", "P"}, {"content", "written"}}, "Failed to create remote file"},
        {"sftp_upload_file",
         {{"transferId", "t-file"}, {"localPath", local + "/folder/up.txt"}, {"remotePath", "P"}},
         "Failed to create remote file"},
        {"sftp_upload_folder",
         {{"transferId", "t-folder"}, {"localPath", local + "/folder"}, {"remotePath", "P"}},
         "Failed to create remote file"},
        {"sftp_download_file",
         {{"remotePath", "P"}, {"localPath", local + "/down.txt"}},
         "Failed to open remote file"},
    };
}

Json with_path(Json args, const std::string& path) {
    for (auto& [key, value] : args.items()) {
        if (value == "P") value = path;
        if (value.is_array() && value[0] == "P") value[0] = path;
    }
    return args;
}

// A path with a NUL names nothing here, and a path longer than any a system names (PATH_MAX, a
// few bytes beyond it, or far beyond what OpenSSH's server takes in one message) is nothing a
// server can act on. Each command answers its own text and sends nothing; the session lives on.
TEST(RemotePaths, APathThatNamesNothingIsRefusedBeforeSending) {
    TAVRO_REQUIRE_SSHD(sshd);
    sshd->restart_with(true);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    fs::create_directory(local.path() / "folder");
    write_file(local.path() / "folder" / "up.txt", "up");
    write_file(remote.path() / "file.txt", "kept");
    const auto id = open_sftp(h, *sshd);
    const std::string good = remote.path().string();

    // With a NUL, the server would act on the path before it: the file, or the folder itself.
    const std::string cut_at_file = remote / "file.txt";
    const struct {
        const char* name;
        std::string path;
    } paths[] = {
        {"a NUL after a file's name", cut_at_file + "\0/x"s},
        {"a NUL after the folder", good + "/\0victim"s},
        {"one byte beyond PATH_MAX", good + "/" + std::string(PATH_MAX - good.size(), 'v')},
        {"beyond OpenSSH's message limit", good + "/" + std::string(300 * 1024, 'v')},
    };
    for (const auto& p : paths) {
        for (const auto& call : path_calls(local.path().string(), good)) {
            SCOPED_TRACE(std::string(p.name) + ": " + call.command + " " + call.args.dump());
            Json args = with_path(call.args, p.path);
            args["sftpId"] = id;
            const std::size_t logged = sshd->sftp_log().size();
            const auto answer = h.call(call.command, args);
            if (call.answer == nullptr) {
                EXPECT_TRUE(answer.ok && answer.value.is_null()) << answer.failure;
            } else {
                EXPECT_EQ(answer.failure, call.answer);
            }
            EXPECT_EQ(sshd->sftp_log().substr(logged), "");
        }
    }
    // Nothing was made, changed or removed, locally or on the server, and the session still works.
    EXPECT_EQ(read_file(remote.path() / "file.txt"), "kept");
    EXPECT_EQ(fs::status(remote.path() / "file.txt").permissions(), fs::perms(0644));
    EXPECT_FALSE(fs::exists(local.path() / "down.txt"));
    const Json listed = h.ok("list_sftp_directory", {{"sftpId", id}, {"path", good}});
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "file.txt");

    // A path of PATH_MAX bytes is still sent: what the server makes of it is its own affair.
    const std::string longest = good + "/" + std::string(PATH_MAX - 1 - good.size(), 'w');
    ASSERT_EQ(longest.size(), std::size_t{PATH_MAX});
    EXPECT_EQ(h.fails("list_sftp_directory", {{"sftpId", id}, {"path", longest}}),
              "Failed to read directory");
    // (The server's log line is cut short at its own buffer's end.)
    EXPECT_THAT(sshd->sftp_log(), HasSubstr("opendir \"" + longest.substr(0, 512)));
}

}  // namespace
