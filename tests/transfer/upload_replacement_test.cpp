// What an upload that stops part-way leaves on the server: never less than stood there before.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sftp/sftp_session.hpp"
#include "support/sftp_support.hpp"
#include "support/wait.hpp"

namespace {

using namespace sftptest;
namespace fs = std::filesystem;

// 64 MiB read as zeros, cancelled once 4 MiB are on the server. The old file is kept whole where
// it is replaced; where it is written in place (a link, another's file) it is cut, but it stays,
// what it is and whose it is.
TEST(UploadReplacement, ACancelLeavesWhatStoodThere) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDir local;
    const fs::path big = local.path() / "big.bin";
    sparse_file(big, std::uint64_t{64} << 20);
    auto session = connect_session(*sshd);
    ASSERT_TRUE(session) << session.error().chain_text();
    const std::string old = pattern(1 << 20, 3);

    const struct Case {
        const char* name;
        std::function<void(const RemoteFolder&)> make;  // what stands at "target" before
        bool kept_whole;
    } cases[] = {
        {"nothing", [](const RemoteFolder&) {}, true},
        {"own file",
         [&](const RemoteFolder& f) {
             write_file(f / "target", old);
             hand_to_account(f / "target");
             ::chmod((f / "target").c_str(), 0600);
         },
         true},
        {"link to an own file",
         [&](const RemoteFolder& f) {
             write_file(f / "linked", old);
             hand_to_account(f / "linked");
             fs::create_symlink("linked", f / "target");
             hand_to_account(f / "target");
         },
         false},
        {"another user's file",
         [&](const RemoteFolder& f) {
             write_file(f / "target", old);
             ::chmod((f / "target").c_str(), 0666);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFolder remote;
        c.make(remote);
        const auto names_before = names_in(remote.path());
        struct stat before {};
        const bool existed = ::lstat((remote / "target").c_str(), &before) == 0;

        sftp::CancelSignal cancel;
        const auto uploaded = (*session)->upload_file(
            big, remote / "target",
            [&](std::uint64_t done, std::uint64_t) {
                if (done >= (std::uint64_t{4} << 20)) cancel.cancel();
            },
            cancel);
        ASSERT_FALSE(uploaded);
        EXPECT_EQ(uploaded.error().message(), "Transfer cancelled by user");
        EXPECT_EQ(names_in(remote.path()), names_before);
        if (!existed) continue;
        struct stat after {};
        ASSERT_EQ(::lstat((remote / "target").c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (c.kept_whole) {
            EXPECT_TRUE(read_file(remote.path() / "target") == old);
        }
    }
}

// A new page finds none of the old one's transfers: a folder upload it started ends at once, as
// cancelled, and leaves no file cut short under its name.
TEST(FolderUploads, ANewPageCancelsThem) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    fs::create_directory(local.path() / "up");
    sparse_file(local.path() / "up" / "huge.bin", std::uint64_t{4} << 30);
    const auto id = open_sftp(h, *sshd);

    auto upload = h.start("sftp_upload_folder", {{"sftpId", id},
                                                 {"transferId", "t-folder"},
                                                 {"localPath", local.path() / "up"},
                                                 {"remotePath", remote.path()}});
    ASSERT_TRUE(testsupport::wait_until([&] {
        std::error_code failed;
        return fs::file_size(remote.path() / "huge.bin", failed) > 0 && !failed;
    }));
    h.reset_page();
    EXPECT_EQ(upload.get().failure, "Transfer cancelled by user");
    EXPECT_TRUE(names_in(remote.path()).empty());
}

}  // namespace
