#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/sftp_support.hpp"
#include "support/silent_listener.hpp"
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

std::size_t descriptors_open() {
    const fs::directory_iterator fds("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(fds, fs::directory_iterator()));
}

std::string names_in(const fs::path& dir) {
    std::string names;
    for (const auto& entry : fs::directory_iterator(dir)) names += entry.path().filename().string() + " ";
    return names;
}

// Opens SFTP on a saved session that reaches the fixture through `relay`.
std::uint64_t open_through(Harness& h, const TcpRelay& relay) {
    return h.ok("start_sftp_session", {{"sessionId", save_session_at(h, relay.port())}}).get<std::uint64_t>();
}

// While one session's server stalls or after it has gone, local queries answer at once and another
// session works.
void expect_others_answering(Harness& h, const Sshd& sshd, const RemoteFolder& remote) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(h.ok("get_path_metadata", {{"path", remote.path().string()}})["is_dir"], true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    const auto other = h.ok("start_sftp_session", {{"sessionId", save_session(h, sshd)}});
    write_file(remote.path() / "other.txt", "other");
    EXPECT_EQ(h.ok("sftp_read_file", {{"sftpId", other}, {"path", remote / "other.txt"}}), "other");
    EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", other}}).is_null());
    fs::remove(remote.path() / "other.txt");
}

// After a session's server has gone, the dead session answers each call with its own text.
void expect_dead_session_answering(Harness& h, std::uint64_t dead, const RemoteFolder& remote) {
    EXPECT_EQ(h.fails("list_sftp_directory", {{"sftpId", dead}, {"path", remote.path().string()}}),
              "Failed to read directory");
    EXPECT_EQ(h.ok("get_sftp_home_directory", {{"sftpId", dead}}), "/");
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
        const std::size_t descriptors = descriptors_open();
        const auto id = open_through(h, relay);

        // A few dozen write replies get through, then the upload waits for the rest.
        relay.hold_after(4096);
        auto upload = h.start("sftp_upload_file", {{"sftpId", id},
                                                   {"transferId", "t-gone"},
                                                   {"localPath", (local.path() / "big.bin").string()},
                                                   {"remotePath", remote / "big.bin"}});
        ASSERT_TRUE(wait_until([&] { return relay.holding(); }));
        expect_others_answering(h, *sshd, remote);
        make_gone(c.how, *sshd, relay, remote.path() / "big.bin");

        ASSERT_EQ(upload.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(upload.get().failure, "Failed to write to remote file");
        EXPECT_LT(fs::file_size(remote.path() / "big.bin"), big);
        EXPECT_EQ(h.fails("cancel_sftp_upload", {{"transferId", "t-gone"}}), "Transfer not found");
        expect_dead_session_answering(h, id, remote);
        expect_others_answering(h, *sshd, remote);
        // Every session here has ended: their sockets and wakeups are given back.
        EXPECT_TRUE(wait_until([&] { return descriptors_open() <= descriptors; }));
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
            const std::size_t descriptors = descriptors_open();
            const auto id = open_through(h, relay);

            // A megabyte of data gets through, then the download waits for the rest.
            relay.hold_after(1u << 20);
            auto download =
                h.start("sftp_download_file", {{"sftpId", id},
                                               {"remotePath", remote / "big.bin"},
                                               {"localPath", (local.path() / "target.bin").string()}});
            ASSERT_TRUE(wait_until([&] { return relay.holding(); }));
            expect_others_answering(h, *sshd, remote);
            make_gone(c.how, *sshd, relay, remote.path() / "big.bin");

            ASSERT_EQ(download.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            EXPECT_EQ(download.get().failure, "Failed to read remote file");
            if (target_exists) {
                EXPECT_EQ(read_file(local.path() / "target.bin"), "old content");
                EXPECT_EQ(names_in(local.path()), "target.bin ");
            } else {
                EXPECT_EQ(names_in(local.path()), "");
            }
            expect_dead_session_answering(h, id, remote);
            expect_others_answering(h, *sshd, remote);
            EXPECT_TRUE(wait_until([&] { return descriptors_open() <= descriptors; }));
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
        testsupport::SilentListener listener;
        const auto saved = h.ok("save_session", {{"name", "silent"},
                                                 {"sessionType", "ssh"},
                                                 {"host", "127.0.0.1"},
                                                 {"port", listener.port()},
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
                connections.push_back(listener.accept());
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
        listener.close();
        for (auto& w : waiting) {
            ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(w.get().failure, "Erreur de connexion SFTP: Failed to connect to SSH server");
        }
        EXPECT_EQ(h.fails("get_sftp_home_directory", {{"sftpId", 0}}), "SFTP session not found");
    }
}

// The fixture serves every session of the test account with a script of the test's own instead of
// its SFTP server, for the test's life. The script may write into folder().
class ForcedCommand {
public:
    ForcedCommand(Sshd& sshd, const std::string& script_body) : sshd_(sshd) {
        ::chmod(dir_.path().c_str(), 0777);
        const auto script = dir_.path() / "forced-command";
        write_file(script, "#!/bin/bash\n" + script_body);
        ::chmod(script.c_str(), 0755);
        sshd_.restart_with(false, "ForceCommand " + script.string() + "\n");
    }
    ForcedCommand(const ForcedCommand&) = delete;
    ForcedCommand& operator=(const ForcedCommand&) = delete;
    ~ForcedCommand() { sshd_.restart_with(false); }
    const fs::path& folder() const { return dir_.path(); }

private:
    Sshd& sshd_;
    testsupport::TempDir dir_;
};

// Logged in, but the SFTP server never sends its version: the start waits for it without holding up
// other calls and ends once that server's connection is killed.
TEST(SilentServer, AnSftpServerThatNeverAnswersEndsTheStartWhenItGoes) {
    TAVRO_REQUIRE_SSHD(sshd);
    const ForcedCommand silent(*sshd, "echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 600\n");
    Harness h;
    h.login_new_user();
    auto start = h.start("start_sftp_session", {{"sessionId", save_session(h, *sshd)}});
    const auto pid_file = silent.folder() / "pid";
    ASSERT_TRUE(wait_until([&] { return !read_file(pid_file).empty(); }));
    for (int i = 0; i < 5; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(h.call("get_hostname", {}, std::chrono::seconds(5)).ok);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "call " << i;
    }
    ASSERT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    sshd->kill_connection(std::stoi(read_file(pid_file)));
    ASSERT_EQ(start.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(start.get().failure, "Erreur de connexion SFTP: Failed to create SFTP client");
}

// The test account's SFTP server may write files of at most a megabyte: past that, its writes are
// refused (the signal ignored) or it is killed by the signal, as its default is.
std::string file_size_limit(bool signal_ignored) {
    return std::string(signal_ignored ? "trap '' XFSZ\n" : "") +
           "ulimit -f 1024\nexec /usr/lib/openssh/sftp-server\n";
}

// Each way of writing a file of several megabytes into `into` fails with the write's text. Each
// gets a session of its own, since a server killed by its limit takes its session along, and an
// empty folder, since a full disk would refuse the next one before its first byte.
void expect_writes_refused(Harness& h, std::int64_t saved, const fs::path& into) {
    testsupport::TempDir local;
    write_file(local.path() / "big.bin", std::string(4u << 20, 'w'));
    fs::create_directory(local.path() / "folder");
    write_file(local.path() / "folder" / "small.txt", "small");
    write_file(local.path() / "folder" / "big.bin", std::string(4u << 20, 'f'));
    struct Call {
        const char* name;
        Json args;
    };
    const std::vector<Call> calls = {
        {"sftp_upload_file",
         {{"transferId", "t-file"},
          {"localPath", local.path() / "big.bin"},
          {"remotePath", into / "big.bin"}}},
        {"sftp_write_file", {{"path", into / "text.txt"}, {"content", std::string(2u << 20, 't')}}},
        {"sftp_upload_folder",
         {{"transferId", "t-folder"}, {"localPath", local.path() / "folder"}, {"remotePath", into.string()}}},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        Json args = call.args;
        args["sftpId"] = h.ok("start_sftp_session", {{"sessionId", saved}});
        EXPECT_EQ(h.fails(call.name, args), "Failed to write to remote file");
        for (const auto& entry : fs::directory_iterator(into)) {
            EXPECT_LE(fs::file_size(entry.path()), 1u << 20) << entry.path();
            fs::remove(entry.path());
        }
    }
}

TEST(RefusedWrites, BeyondTheServersFileSizeLimit) {
    TAVRO_REQUIRE_SSHD(sshd);
    for (const bool signal_ignored : {true, false}) {
        SCOPED_TRACE(signal_ignored ? "the write refused" : "the server killed by the limit");
        const ForcedCommand limit(*sshd, file_size_limit(signal_ignored));
        Harness h;
        h.login_new_user();
        RemoteFolder remote;
        expect_writes_refused(h, save_session(h, *sshd), remote.path());
    }
}

// A one-megabyte file system of its own, mounted for the test's life; the test account owns it.
class SmallDisk {
public:
    SmallDisk() : mount_point_(dir_.path() / "disk") {
        ::chmod(dir_.path().c_str(), 0755);
        fs::create_directory(mount_point_);
        const passwd* account = ::getpwnam(Sshd::user);
        const std::string options = "size=1m,mode=0755,uid=" + std::to_string(account ? account->pw_uid : 0) +
                                    ",gid=" + std::to_string(account ? account->pw_gid : 0);
        mounted_ = ::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return mount_point_; }

private:
    testsupport::TempDir dir_;
    fs::path mount_point_;
    bool mounted_ = false;
};

TEST(RefusedWrites, OnAFullDiskEitherSide) {
    TAVRO_REQUIRE_SSHD(sshd);
    const SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    Harness h;
    h.login_new_user();
    const auto saved = save_session(h, *sshd);
    {
        SCOPED_TRACE("the server's disk full");
        expect_writes_refused(h, saved, disk.path());
    }

    // A download into the full disk fails and leaves the target as it was, with no temporary file.
    SCOPED_TRACE("the local disk full");
    RemoteFolder remote;
    write_file(remote.path() / "big.bin", std::string(4u << 20, 'd'));
    write_file(disk.path() / "target.bin", "old content");
    const auto id = h.ok("start_sftp_session", {{"sessionId", saved}});
    EXPECT_EQ(h.fails("sftp_download_file", {{"sftpId", id},
                                             {"remotePath", remote / "big.bin"},
                                             {"localPath", (disk.path() / "target.bin").string()}}),
              "Failed to write local file");
    EXPECT_EQ(read_file(disk.path() / "target.bin"), "old content");
    EXPECT_EQ(names_in(disk.path()), "target.bin ");
}

}  // namespace
