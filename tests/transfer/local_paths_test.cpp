#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/sftp_support.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;
using namespace sftptest;
namespace fs = std::filesystem;
using namespace std::string_literals;

// A folder with a file and a sub-folder: a walk that stops at the NUL lists this folder again
// for every folder below it, without end.
void make_tree(const fs::path& top) {
    fs::create_directories(top / "sub");
    write_file(top / "secret.txt", "secret");
    write_file(top / "sub" / "inner.txt", "inner");
}

// The system calls stop at a NUL: such a path would act on the path before it.
TEST(LocalPaths, WithANulNameNothingInLocalQueries) {
    Harness h;
    testsupport::TempDir local;
    make_tree(local.path() / "top");
    EXPECT_EQ(h.fails("get_path_metadata", {{"path", "/etc/passwd\0/x"s}}),
              "Failed to get metadata: Invalid argument (os error 22)");
    EXPECT_EQ(
        h.fails("list_folder_files_recursively",
                {{"localFolderPath", (local.path() / "top").string() + "\0x"s}, {"remoteFolderPath", "/r"}}),
        "Invalid argument (os error 22)");
}

TEST(LocalPaths, WithANulNameNothingInTransfers) {
    TAVRO_REQUIRE_SSHD(sshd);
    sshd->restart_with(true);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    const fs::path top = local.path() / "top";
    make_tree(top);
    write_file(remote.path() / "data.txt", "remote data");
    const auto id = open_sftp(h, *sshd);

    const struct {
        const char* command;
        Json args;
        const char* failure;
    } cases[] = {
        {"sftp_upload_file",
         {{"sftpId", id},
          {"transferId", "t-nul"},
          {"localPath", (top / "secret.txt").string() + "\0.png"s},
          {"remotePath", remote / "up.png"}},
         "Failed to read local file"},
        {"sftp_upload_folder",
         {{"sftpId", id},
          {"transferId", "t-nul-folder"},
          {"localPath", top.string() + "\0x"s},
          {"remotePath", remote.path().string()}},
         "Failed to read local directory"},
        {"sftp_download_file",
         {{"sftpId", id},
          {"remotePath", remote / "data.txt"},
          {"localPath", (top / "got.txt").string() + "\0.png"s}},
         "Failed to write local file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(h.fails(c.command, c.args), c.failure);
        // Nothing was asked of the server and nothing changed on either side.
        EXPECT_THAT(sshd->sftp_log(), Not(HasSubstr(remote.path().string())));
        EXPECT_EQ(names_in(remote.path()), std::vector<std::string>{"data.txt"});
        EXPECT_EQ(names_in(top), (std::vector<std::string>{"secret.txt", "sub"}));
    }
}

// A chain of `depth` folders "d" below `top`, made relative to each parent, since the whole path
// soon grows past what the system takes; a file "f" at the bottom.
void make_chain(const fs::path& top, int depth) {
    fs::create_directory(top);
    platform::UniqueFd folder(::open(top.c_str(), O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < depth && folder; ++i) {
        if (::mkdirat(folder.get(), "d", 0755) != 0) break;
        folder.reset(::openat(folder.get(), "d", O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(folder.valid());
    const platform::UniqueFd file(::openat(folder.get(), "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid());
}

// Removes such a chain one level at a time from the top, moving what is below each level up
// before the level goes: every call names a path of two parts at most.
void remove_chain(const fs::path& top) {
    const platform::UniqueFd folder(::open(top.c_str(), O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    for (;;) {
        platform::UniqueFd level(::openat(folder.get(), "d", O_DIRECTORY | O_CLOEXEC));
        if (!level) break;
        ::unlinkat(level.get(), "f", 0);
        const bool more = ::renameat(level.get(), "d", folder.get(), "below") == 0;
        level.reset();
        ASSERT_EQ(::unlinkat(folder.get(), "d", AT_REMOVEDIR), 0);
        if (!more) break;
        ASSERT_EQ(::renameat(folder.get(), "below", folder.get(), "d"), 0);
    }
    ::unlinkat(folder.get(), "f", 0);
}

std::string chain_path(int depth) {
    std::string path;
    for (int i = 0; i < depth; ++i) path += "d/";
    return path + "f";
}

// The walks keep no frame per level on the stack: a deep tree lists whole, and one deeper than any
// path the system takes fails with the system's own text where it refuses the path.
TEST(LocalPaths, DeepTreesWalkWithoutACrash) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    const auto id = open_sftp(h, *sshd);

    constexpr int walkable = 1000;
    const fs::path shallow = local.path() / "shallow";
    make_chain(shallow, walkable);
    const Json listed = h.ok("list_folder_files_recursively",
                             {{"localFolderPath", shallow.string()}, {"remoteFolderPath", "/r"}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["relative_path"], chain_path(walkable));
    EXPECT_EQ(listed[0]["local_path"], shallow.string() + "/" + chain_path(walkable));
    EXPECT_TRUE(h.ok("sftp_upload_folder", {{"sftpId", id},
                                            {"transferId", "t-shallow"},
                                            {"localPath", shallow.string()},
                                            {"remotePath", remote.path().string()}})
                    .is_null());
    EXPECT_TRUE(fs::exists(remote.path() / chain_path(walkable)));
    const auto events = h.events().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["currentFile"], chain_path(walkable));
    EXPECT_EQ(events[0].payload["uploaded"], 100);
    remove_chain(remote.path());
    remove_chain(shallow);

    // Longer than the local top's path, the remote one is still taken where the local one is not.
    const fs::path deep = local.path() / "deep-tree";
    make_chain(deep, 10'000);
    EXPECT_EQ(h.fails("list_folder_files_recursively",
                      {{"localFolderPath", deep.string()}, {"remoteFolderPath", "/r"}}),
              "File name too long (os error 36)");
    EXPECT_EQ(h.fails("sftp_upload_folder", {{"sftpId", id},
                                             {"transferId", "t-deep"},
                                             {"localPath", deep.string()},
                                             {"remotePath", remote.path().string()}}),
              "Failed to read local directory");
    remove_chain(deep);
    remove_chain(remote.path());
}

}  // namespace
