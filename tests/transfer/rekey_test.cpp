#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/ssh_connection.hpp"
#include "support/sanitizers.hpp"
#include "support/sftp_support.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing::HasSubstr;
using namespace sftptest;
namespace fs = std::filesystem;

constexpr std::uint64_t gib = std::uint64_t{1} << 30;
constexpr std::uint64_t moved = gib + gib / 4;

// With AES-GCM the server's own data limit is 2^32 blocks (64 GiB), and it has no time limit: it
// never starts a key exchange here, so each one after the first is the client's. At LogLevel DEBUG
// it names each, with the bytes each way since the one before.
const char* const quiet_server = "Ciphers aes128-gcm@openssh.com\nRekeyLimit default none\nLogLevel DEBUG\n";

struct Rekey {
    std::uint64_t in = 0;   // bytes the server had received since the key exchange before
    std::uint64_t out = 0;  // and sent
    bool asked_by_client = false;
};

// The key exchanges after the first in the server's log.
std::vector<Rekey> rekeys(const std::string& log) {
    const std::regex line(
        R"((SSH2_MSG_KEXINIT (received|sent))|(rekeying out, input (\d+) bytes \d+ blocks, output (\d+) bytes))");
    std::vector<Rekey> found;
    std::vector<std::string> kexinits;  // each exchange has one each way: whichever came first asked
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        if (m[1].matched) {
            kexinits.push_back(m[2]);
            continue;
        }
        const bool asked = kexinits.size() >= 2 && kexinits[kexinits.size() - 2] == "received";
        found.push_back({std::stoull(m[4]), std::stoull(m[5]), asked});
    }
    return found;
}

// One new key exchange, asked by the client, once 1 GiB has gone the given way (within a few
// MiB of the framing around it).
void expect_one_rekey_at_a_gigabyte(const std::string& log, bool client_sent) {
    const auto found = rekeys(log);
    ASSERT_EQ(found.size(), 1u) << log.substr(log.size() - std::min<std::size_t>(log.size(), 4000));
    const std::uint64_t bytes = client_sent ? found[0].in : found[0].out;
    EXPECT_GE(bytes, gib);
    EXPECT_LT(bytes, gib + (16u << 20));
    EXPECT_TRUE(found[0].asked_by_client);
}

TEST(Rekeying, AnSftpUploadRenewsItsKeysAfterAGigabyte) {
#ifdef TAVRO_SANITIZED
    GTEST_SKIP() << "moves more than a gigabyte: too slow under a sanitizer";
#endif
    TAVRO_REQUIRE_SSHD(sshd);
    sshd->restart_with(false, quiet_server);
    Harness h;
    testsupport::TempDir local;
    // Sparse: read as zeros, never written to disk; and the server writes to /dev/null.
    const auto source = local.path() / "sparse.bin";
    std::ofstream{source};
    fs::resize_file(source, moved);
    const std::size_t log_start = sshd->log().size();
    const auto id = open_sftp(h, *sshd);
    const auto up = h.call("sftp_upload_file",
                           {{"sftpId", id},
                            {"transferId", "t-rekey"},
                            {"localPath", source.string()},
                            {"remotePath", "/dev/null"}},
                           std::chrono::minutes(5));
    ASSERT_TRUE(up.ok) << up.failure;
    EXPECT_EQ(up.value, moved);
    expect_one_rekey_at_a_gigabyte(sshd->log().substr(log_start), true);
    sshd->restart_with(false);
}

TEST(Rekeying, ATerminalRenewsItsKeysAfterAGigabyteReceived) {
#ifdef TAVRO_SANITIZED
    GTEST_SKIP() << "moves more than a gigabyte: too slow under a sanitizer";
#endif
    TAVRO_REQUIRE_SSHD(sshd);
    sshd->restart_with(false, quiet_server);
    // The host key is recorded in a data folder of the test's own, not the user's: another run's
    // server may take the same port with another key.
    testsupport::TempDataHome home;
    const std::size_t log_start = sshd->log().size();
    auto connection = ssh::SshConnection::connect(
        {"127.0.0.1", Sshd::user, {ssh::SshAuth::Password{ssh::SecretText(Sshd::password)}}, sshd->port()});
    ASSERT_TRUE(connection) << connection.error().message();
    ASSERT_TRUE((*connection)
                    ->write("stty raw -echo; head -c " + std::to_string(moved) +
                            " < <(yes); echo; echo end-of-\"data\"\n")
                    .ok());
    // What has come so far, keeping only the end in memory.
    std::uint64_t received = 0;
    std::string tail;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (tail.find("end-of-data") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        auto piece = (*connection)->read();
        ASSERT_TRUE(piece) << piece.error().message();
        received += piece->size();
        tail = tail.substr(tail.size() - std::min<std::size_t>(tail.size(), 32)) + *piece;
        if (piece->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_THAT(tail, HasSubstr("end-of-data")) << received;
    EXPECT_GT(received, moved);
    expect_one_rekey_at_a_gigabyte(sshd->log().substr(log_start), false);
    (*connection)->close();
    sshd->restart_with(false);
}

}  // namespace
