#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_sftp.hpp"
#include "support/sftp_support.hpp"
#include "support/tcp_relay.hpp"
#include "support/wait.hpp"

namespace {

using namespace sftptest;
namespace fs = std::filesystem;
using testsupport::wait_until;

// An upload whose requests get no reply: its writes on a network that stalls part-way, or its
// OPEN on a server that never answers. A cancel ends it all the same.
void expect_cancel_ends_upload(Sshd* sshd, bool stalled_network) {
    Harness h;
    h.login_new_user();
    RemoteFolder remote;
    testsupport::TempDir local;
    write_file(local.path() / "big.bin", std::string(16u << 20, 'u'));
    // Each declared after the harness: a stuck upload (a fault) is freed when they go first.
    std::optional<testsupport::TcpRelay> relay;
    std::optional<testsupport::FakeSftpServer> fake;
    if (stalled_network) {
        sshd->restart_with(true);  // its log tells which requests reached it
        relay.emplace(sshd->port());
    } else {
        fake.emplace(*sshd, "silent");
    }
    const auto id =
        h.ok("start_sftp_session", {{"sessionId", save_session_at(h, relay ? relay->port() : sshd->port())}});
    if (relay) relay->hold_after(4096);
    auto upload = h.start("sftp_upload_file", {{"sftpId", id},
                                               {"transferId", "t-stuck"},
                                               {"localPath", (local.path() / "big.bin").string()},
                                               {"remotePath", remote / "big.bin"}});
    ASSERT_TRUE(wait_until([&] {
        if (relay) return relay->holding();
        return fake->requests() == std::vector<std::string>{"open " + (remote / "big.bin")};
    }));
    // For a failure's message: how far the upload had come as the hold began, as far as the events
    // handed out by then tell (the client may not have taken the replies that passed yet).
    const std::size_t progress_before_hold = h.events().events().size();
    EXPECT_TRUE(h.call("get_hostname", {}, std::chrono::seconds(5)).ok);
    ASSERT_EQ(upload.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    EXPECT_TRUE(h.ok("cancel_sftp_upload", {{"transferId", "t-stuck"}}).is_null());
    ASSERT_EQ(upload.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(upload.get().failure, "Transfer cancelled by user");
    EXPECT_EQ(h.fails("cancel_sftp_upload", {{"transferId", "t-stuck"}}), "Transfer not found");
    // The cancel answered without the replies. The CLOSE and the REMOVE were still queued behind
    // the writes: once the network moves again (the server's window adjustments were held too,
    // so they may not have left yet), the server removes the file.
    if (relay) {
        relay->release();
        EXPECT_TRUE(wait_until([&] { return !fs::exists(remote.path() / "big.bin"); }))
            << progress_before_hold << " progress events before the hold; the server's log ends:\n"
            << [&] {
                   const std::string log = sshd->sftp_log();
                   return log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
               }();
    }
    EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", id}}).is_null());
}

TEST(CancelWithoutReplies, EndsTheUploadWithItsText) {
    TAVRO_REQUIRE_SSHD(sshd);
    for (const bool stalled_network : {true, false}) {
        SCOPED_TRACE(stalled_network ? "writes on a network that stalls" : "an OPEN never answered");
        expect_cancel_ends_upload(sshd, stalled_network);
    }
}

}  // namespace
