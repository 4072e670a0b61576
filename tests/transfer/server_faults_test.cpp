#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/sftp_support.hpp"
#include "support/tcp_relay.hpp"
#include "support/wait.hpp"

namespace {

using namespace sftptest;
namespace fs = std::filesystem;
using testsupport::TcpRelay;
using testsupport::wait_until;

constexpr std::size_t big = 16u << 20;

// The process that has `path` open: on the server, the one serving that connection's SFTP.
pid_t process_holding(const fs::path& path) {
    for (const auto& proc : fs::directory_iterator("/proc")) {
        const std::string name = proc.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
            if (fs::read_symlink(fd.path(), ec) == path) return std::stoi(name);
        }
    }
    return -1;
}

// The ways a server goes away in the middle of a transfer. The relay first stalls the server's
// replies part-way, so that the transfer is surely still running when the fault comes.
enum class Gone { server_killed, path_cut };

struct GoneCase {
    const char* name;
    Gone how;
};

const GoneCase gone_cases[] = {{"the server's process tree killed", Gone::server_killed},
                               {"the TCP path cut", Gone::path_cut}};

void make_gone(Gone how, Sshd& sshd, TcpRelay& relay, const fs::path& remote_file) {
    if (how == Gone::path_cut) {
        relay.cut();
        return;
    }
    const pid_t server = process_holding(remote_file);
    ASSERT_GT(server, 0) << "no server process has " << remote_file << " open";
    sshd.kill_connection(server);
    // What the dead server had sent still arrives, then its end.
    relay.release();
}

std::string names_in(const testsupport::TempDir& dir) {
    std::string names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names += entry.path().filename().string() + " ";
    return names;
}

// Opens SFTP on a saved session that reaches the fixture through `relay`.
std::uint64_t open_through(Harness& h, const TcpRelay& relay) {
    return h.ok("start_sftp_session", {{"sessionId", save_session_at(h, relay.port())}}).get<std::uint64_t>();
}

// After a session's server has gone: the dead session answers each call with its own text, and
// the program still serves local queries and another session.
void expect_still_answering(Harness& h, const Sshd& sshd, std::uint64_t dead, const RemoteFolder& remote) {
    EXPECT_EQ(h.fails("list_sftp_directory", {{"sftpId", dead}, {"path", remote.path().string()}}),
              "Failed to read directory");
    EXPECT_EQ(h.ok("get_sftp_home_directory", {{"sftpId", dead}}), "/");
    EXPECT_EQ(h.ok("get_path_metadata", {{"path", remote.path().string()}})["is_dir"], true);
    const auto other =
        h.ok("start_sftp_session", {{"sessionId", save_session(h, sshd)}}).get<std::uint64_t>();
    write_file(remote.path() / "after.txt", "after");
    EXPECT_EQ(h.ok("sftp_read_file", {{"sftpId", other}, {"path", remote / "after.txt"}}), "after");
    EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", dead}}).is_null());
}

TEST(ServerGone, DuringAnUploadTheUploadAnswersItsWriteFailure) {
    TAVRO_REQUIRE_SSHD(sshd);
    for (const auto& c : gone_cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.login_new_user();
        RemoteFolder remote;
        testsupport::TempDir local;
        write_file(local.path() / "big.bin", std::string(big, 'u'));
        TcpRelay relay(sshd->port());
        const auto id = open_through(h, relay);

        // A few dozen write replies get through, then the upload waits for the rest.
        relay.hold_after(4096);
        auto upload = h.start("sftp_upload_file", {{"sftpId", id},
                                                   {"transferId", "t-gone"},
                                                   {"localPath", (local.path() / "big.bin").string()},
                                                   {"remotePath", remote / "big.bin"}});
        ASSERT_TRUE(wait_until([&] { return relay.holding(); }));
        make_gone(c.how, *sshd, relay, remote.path() / "big.bin");

        ASSERT_EQ(upload.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(upload.get().failure, "Failed to write to remote file");
        EXPECT_LT(fs::file_size(remote.path() / "big.bin"), big);
        EXPECT_EQ(h.fails("cancel_sftp_upload", {{"transferId", "t-gone"}}), "Transfer not found");
        expect_still_answering(h, *sshd, id, remote);
    }
}

TEST(ServerGone, DuringADownloadNoPartialFileIsLeft) {
    TAVRO_REQUIRE_SSHD(sshd);
    for (const auto& c : gone_cases) {
        for (const bool target_exists : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (target_exists ? ", over an existing target" : ""));
            Harness h;
            h.login_new_user();
            RemoteFolder remote;
            testsupport::TempDir local;
            write_file(remote.path() / "big.bin", std::string(big, 'd'));
            if (target_exists) write_file(local.path() / "target.bin", "old content");
            TcpRelay relay(sshd->port());
            const auto id = open_through(h, relay);

            // A megabyte of data gets through, then the download waits for the rest.
            relay.hold_after(1u << 20);
            auto download =
                h.start("sftp_download_file", {{"sftpId", id},
                                               {"remotePath", remote / "big.bin"},
                                               {"localPath", (local.path() / "target.bin").string()}});
            ASSERT_TRUE(wait_until([&] { return relay.holding(); }));
            make_gone(c.how, *sshd, relay, remote.path() / "big.bin");

            ASSERT_EQ(download.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            EXPECT_EQ(download.get().failure, "Failed to read remote file");
            if (target_exists) {
                EXPECT_EQ(read_file(local.path() / "target.bin"), "old content");
                EXPECT_EQ(names_in(local), "target.bin ");
            } else {
                EXPECT_EQ(names_in(local), "");
            }
            expect_still_answering(h, *sshd, id, remote);
        }
    }
}

// A server that takes the connection and says nothing: each start waits for it, other calls do not,
// and closing that server ends every start at once.
TEST(SilentServer, StartsWaitWithoutHoldingUpOtherCallsAndEndWhenItCloses) {
    ::setenv("SHELL", "/bin/sh", 1);
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "connections accepted" : "connections left in the backlog");
        Harness h;
        h.login_new_user();
        platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener.get(), 32), 0);
        ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
        const auto saved = h.ok("save_session", {{"name", "silent"},
                                                 {"sessionType", "ssh"},
                                                 {"host", "127.0.0.1"},
                                                 {"port", ntohs(addr.sin_port)},
                                                 {"username", "nobody"},
                                                 {"authType", "password"},
                                                 {"password", "x"}});
        const std::string shell = h.ok("connect_local").get<std::string>();

        // More starts than the pool has core workers.
        constexpr int starts = 12;
        std::vector<std::future<bridge::Answer>> waiting;
        for (int i = 0; i < starts; ++i)
            waiting.push_back(h.start("start_sftp_session", {{"sessionId", saved}}));
        std::vector<platform::UniqueFd> connections;
        if (accepted) {
            while (connections.size() < starts) {
                connections.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                ASSERT_TRUE(connections.back().valid());
            }
        }
        for (int i = 0; i < 10; ++i) {
            const auto started = std::chrono::steady_clock::now();
            const auto read = h.call("read_local_output", {{"connectionId", shell}}, std::chrono::seconds(5));
            EXPECT_TRUE(read.ok) << read.failure;
            EXPECT_TRUE(h.call("get_hostname", {}, std::chrono::seconds(5)).ok);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "call " << i;
        }
        for (auto& w : waiting) ASSERT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

        connections.clear();
        listener.reset();
        for (auto& w : waiting) {
            ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(w.get().failure, "Erreur de connexion SFTP: Failed to connect to SSH server");
        }
        EXPECT_EQ(h.fails("get_sftp_home_directory", {{"sftpId", 0}}), "SFTP session not found");
    }
}

// The test account's SFTP server may write files of at most a megabyte: past that, its writes are
// refused (the signal ignored) or it is killed by the signal, as its default is.
class FileSizeLimit {
public:
    FileSizeLimit(Sshd& sshd, bool signal_ignored) : sshd_(sshd) {
        ::chmod(dir_.path().c_str(), 0755);
        const auto script = dir_.path() / "limited-sftp-server";
        write_file(script, std::string("#!/bin/bash\n") + (signal_ignored ? "trap '' XFSZ\n" : "") +
                               "ulimit -f 1024\nexec /usr/lib/openssh/sftp-server\n");
        ::chmod(script.c_str(), 0755);
        sshd_.restart_with(false, "ForceCommand " + script.string() + "\n");
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() { sshd_.restart_with(false); }

private:
    Sshd& sshd_;
    testsupport::TempDir dir_;
};

TEST(RefusedWrites, AWriteRefusedPartWayIsReportedAsAFailure) {
    TAVRO_REQUIRE_SSHD(sshd);
    for (const bool signal_ignored : {true, false}) {
        SCOPED_TRACE(signal_ignored ? "the write refused" : "the server killed by the limit");
        const FileSizeLimit limit(*sshd, signal_ignored);
        Harness h;
        h.login_new_user();
        RemoteFolder remote;
        testsupport::TempDir local;
        write_file(local.path() / "big.bin", std::string(4u << 20, 'w'));
        fs::create_directory(local.path() / "folder");
        write_file(local.path() / "folder" / "small.txt", "small");
        write_file(local.path() / "folder" / "zbig.bin", std::string(4u << 20, 'f'));
        const auto saved = save_session(h, *sshd);

        struct Call {
            const char* name;
            Json args;
        };
        const std::vector<Call> calls = {
            {"sftp_upload_file",
             {{"transferId", "t-file"},
              {"localPath", local.path() / "big.bin"},
              {"remotePath", remote / "big.bin"}}},
            {"sftp_write_file", {{"path", remote / "text.txt"}, {"content", std::string(2u << 20, 't')}}},
            {"sftp_upload_folder",
             {{"transferId", "t-folder"},
              {"localPath", local.path() / "folder"},
              {"remotePath", remote.path().string()}}},
        };
        for (const auto& call : calls) {
            SCOPED_TRACE(call.name);
            // A session of its own: the one the limit killed has gone.
            Json args = call.args;
            args["sftpId"] = h.ok("start_sftp_session", {{"sessionId", saved}});
            EXPECT_EQ(h.fails(call.name, args), "Failed to write to remote file");
        }
        EXPECT_LE(fs::file_size(remote.path() / "big.bin"), 1u << 20);
    }
}

}  // namespace
