#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exit_removals.hpp"
#include "platform/unique_fd.hpp"
#include "support/sftp_support.hpp"
#include "support/tcp_relay.hpp"
#include "support/wait.hpp"

namespace {

using namespace sftptest;
namespace fs = std::filesystem;
using testsupport::TcpRelay;
using testsupport::wait_until;

bridge::Answer download(Harness& h, std::uint64_t id, const std::string& from, const fs::path& to) {
    return h.call("sftp_download_file", {{"sftpId", id}, {"remotePath", from}, {"localPath", to.string()}});
}

// Compares a file's content without printing it when it differs: much of it is binary.
testing::AssertionResult holds(const fs::path& path, const std::string& expected) {
    const std::string got = read_file(path);
    if (got == expected) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << path << " holds " << got.size() << " bytes, not the " << expected.size() << " expected";
}

fs::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions();
}

// A folder seen through bindfs: a FUSE file system whose server makes no unnamed files, so that
// O_TMPFILE is refused there, as on FAT drives and many network file systems.
class NoUnnamedFiles {
public:
    NoUnnamedFiles() : source_(dir_.path() / "source"), path_(dir_.path() / "mounted") {
        fs::create_directory(source_);
        fs::create_directory(path_);
        if (::access("/usr/bin/bindfs", X_OK) != 0) {
            why_ = "bindfs is not installed";
            return;
        }
        const std::string command = "/usr/bin/bindfs '" + source_.string() + "' '" + path_.string() + "'";
        mounted_ = std::system(command.c_str()) == 0;
        if (!mounted_) {
            why_ = "bindfs could not mount (it needs /dev/fuse)";
            return;
        }
        const platform::UniqueFd unnamed(::open(path_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (unnamed.valid()) why_ = "this bindfs makes unnamed files after all";
    }
    NoUnnamedFiles(const NoUnnamedFiles&) = delete;
    NoUnnamedFiles& operator=(const NoUnnamedFiles&) = delete;
    ~NoUnnamedFiles() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    // Empty when the folder is there and refuses O_TMPFILE.
    const std::string& why_not() const { return why_; }
    const fs::path& path() const { return path_; }

private:
    testsupport::TempDir dir_;
    fs::path source_;
    fs::path path_;
    bool mounted_ = false;
    std::string why_;
};

// Target names up to the system's own limit of 255 bytes download, new and over an existing file
// whose mode they keep; one byte more is the system's refusal.
void expect_any_name_downloads(Harness& h, std::uint64_t id, const std::string& from,
                               const std::string& content, const fs::path& folder) {
    for (const std::size_t length : {1u, 243u, 255u}) {
        const std::string name(length, 'n');
        SCOPED_TRACE("a name of " + std::to_string(length) + " bytes");
        const fs::path target = folder / name;
        EXPECT_EQ(download(h, id, from, target).value, content.size());
        EXPECT_TRUE(holds(target, content));
        EXPECT_EQ(mode_of(target), fs::perms(0644));
        write_file(target, "old content");
        ::chmod(target.c_str(), 0600);
        EXPECT_EQ(download(h, id, from, target).value, content.size());
        EXPECT_TRUE(holds(target, content));
        EXPECT_EQ(mode_of(target), fs::perms(0600));
        EXPECT_EQ(names_in(folder), std::vector<std::string>{name});
        fs::remove(target);
    }
    EXPECT_EQ(download(h, id, from, folder / std::string(256, 'n')).failure, "Failed to write local file");
    EXPECT_TRUE(names_in(folder).empty());
}

TEST(DownloadTargets, AnyNameTheSystemTakes) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    const NoUnnamedFiles fallback;
    const auto id = open_sftp(h, *sshd);
    const std::string content = pattern(100'000, 11);
    write_file(remote.path() / "data.bin", content);
    const mode_t old_mask = ::umask(022);
    {
        SCOPED_TRACE("a file system with unnamed files");
        expect_any_name_downloads(h, id, remote / "data.bin", content, local.path());
    }
    if (!fallback.why_not().empty()) {
        ::umask(old_mask);
        GTEST_SKIP() << "the named fallback is not covered: " << fallback.why_not();
    }
    {
        SCOPED_TRACE("a file system without unnamed files");
        expect_any_name_downloads(h, id, remote / "data.bin", content, fallback.path());
    }
    ::umask(old_mask);
}

// A pipe or a device is written, never replaced by a file.
TEST(DownloadTargets, APipeIsWrittenThrough) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    const auto id = open_sftp(h, *sshd);
    const std::string content = pattern(1000, 13);  // within the pipe's buffer
    write_file(remote.path() / "data.bin", content);
    const fs::path pipe = local.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const platform::UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());

    EXPECT_EQ(download(h, id, remote / "data.bin", pipe).value, content.size());
    EXPECT_TRUE(fs::is_fifo(pipe));
    std::string got(content.size() + 1, '\0');
    got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(reader.get(), got.data(), got.size()))));
    EXPECT_TRUE(got == content) << got.size() << " bytes came through";
    EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"pipe"});
}

// Sets the test account's user and group as the effective ones for every thread of the process
// (glibc changes them all) while it lives: the kernel then checks file access as for that user,
// since the effective capabilities go when the effective user leaves 0. Root's bypass is gone.
class AsTestAccount {
public:
    AsTestAccount() {
        const passwd* account = ::getpwnam(Sshd::user);
        active_ = account != nullptr && ::setegid(account->pw_gid) == 0 && ::seteuid(account->pw_uid) == 0;
    }
    AsTestAccount(const AsTestAccount&) = delete;
    AsTestAccount& operator=(const AsTestAccount&) = delete;
    ~AsTestAccount() {
        if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
    }
    bool active() const { return active_; }

private:
    bool active_ = false;
};

TEST(DownloadTargets, AsTheAccountWithoutRootsBypass) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    h.login_new_user();
    const auto saved = save_session(h, *sshd);
    const auto id = h.ok("start_sftp_session", {{"sessionId", saved}}).get<std::uint64_t>();
    TcpRelay relay(sshd->port());
    const auto relayed = h.ok("start_sftp_session", {{"sessionId", save_session_at(h, relay.port())}});
    RemoteFolder remote;
    const std::string content = pattern(100'000, 12);
    write_file(remote.path() / "data.bin", content);
    write_file(remote.path() / "big.bin", std::string(16u << 20, 'b'));

    RemoteFolder local;  // the account's own folder
    const fs::path& top = local.path();
    write_file(top / "read-only.txt", "old");
    ::chmod((top / "read-only.txt").c_str(), 0444);
    fs::create_directory(top / "sub");
    write_file(top / "sub" / "real.txt", "old");
    ::chmod((top / "sub" / "real.txt").c_str(), 0640);
    write_file(top / "sub" / "absolute.txt", "old");
    ::chmod((top / "sub" / "absolute.txt").c_str(), 0600);
    fs::create_symlink("sub/real.txt", top / "link");
    fs::create_symlink("link", top / "chain");
    fs::create_symlink(top / "sub" / "absolute.txt", top / "absolute-link");
    fs::create_symlink("sub/made.txt", top / "dangling");
    fs::create_directory(top / "locked");
    write_file(top / "locked" / "file.txt", "old");
    ::chmod((top / "locked" / "file.txt").c_str(), 0644);
    for (const auto& entry : fs::recursive_directory_iterator(top)) hand_to_account(entry.path());
    ::chmod((top / "locked").c_str(), 0555);
    // Root's, open to all, in a folder where anyone may add files but only their own owner may
    // replace or remove them.
    fs::create_directory(top / "shared");
    ::chmod((top / "shared").c_str(), 01777);
    write_file(top / "shared" / "others.txt", "old");
    ::chmod((top / "shared" / "others.txt").c_str(), 0666);

    const mode_t old_mask = ::umask(027);
    const AsTestAccount account;
    ASSERT_TRUE(account.active());
    ASSERT_LT(::open((top / "read-only.txt").c_str(), O_WRONLY | O_CLOEXEC), 0)
        << "root's bypass is still on";

    {
        SCOPED_TRACE("a read-only target");
        EXPECT_EQ(download(h, id, remote / "data.bin", top / "read-only.txt").failure,
                  "Failed to write local file");
        EXPECT_TRUE(holds(top / "read-only.txt", "old"));
        EXPECT_EQ(mode_of(top / "read-only.txt"), fs::perms(0444));
    }

    // A link is written through to the file it names, which keeps its mode or, new, gets the
    // mode new files get; the link stays.
    const struct {
        const char* link;
        const char* file;
        unsigned mode;
    } links[] = {{"link", "sub/real.txt", 0640},
                 {"chain", "sub/real.txt", 0640},
                 {"absolute-link", "sub/absolute.txt", 0600},
                 {"dangling", "sub/made.txt", 0640}};
    for (const auto& c : links) {
        SCOPED_TRACE(c.link);
        if (fs::exists(top / c.file)) write_file(top / c.file, "old");
        EXPECT_EQ(download(h, id, remote / "data.bin", top / c.link).value, content.size());
        EXPECT_TRUE(fs::is_symlink(top / c.link));
        EXPECT_TRUE(holds(top / c.file, content));
        EXPECT_EQ(mode_of(top / c.file), fs::perms(c.mode));
    }
    EXPECT_EQ(names_in(top / "sub"), (std::vector<std::string>{"absolute.txt", "made.txt", "real.txt"}));

    {
        // No file can be made beside it: the target itself is written, once the whole remote file
        // is in, so a server that goes away part-way still leaves it as it was.
        SCOPED_TRACE("a writable file in a read-only folder");
        relay.hold_after(1u << 20);
        auto cut_short =
            h.start("sftp_download_file", {{"sftpId", relayed},
                                           {"remotePath", remote / "big.bin"},
                                           {"localPath", (top / "locked" / "file.txt").string()}});
        ASSERT_TRUE(wait_until([&] { return relay.holding(); }));
        relay.cut();
        EXPECT_EQ(cut_short.get().failure, "Failed to read remote file");
        EXPECT_TRUE(holds(top / "locked" / "file.txt", "old"));

        EXPECT_EQ(download(h, id, remote / "data.bin", top / "locked" / "file.txt").value, content.size());
        EXPECT_TRUE(holds(top / "locked" / "file.txt", content));
        EXPECT_EQ(mode_of(top / "locked" / "file.txt"), fs::perms(0644));
        EXPECT_EQ(download(h, id, remote / "data.bin", top / "locked" / "new.txt").failure,
                  "Failed to write local file");
        EXPECT_EQ(names_in(top / "locked"), std::vector<std::string>{"file.txt"});
    }
    {
        SCOPED_TRACE("another's writable file in a sticky folder");
        EXPECT_EQ(download(h, id, remote / "data.bin", top / "shared" / "others.txt").value, content.size());
        EXPECT_TRUE(holds(top / "shared" / "others.txt", content));
        EXPECT_EQ(mode_of(top / "shared" / "others.txt"), fs::perms(0666));
        struct stat st {};
        EXPECT_EQ(::stat((top / "shared" / "others.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(names_in(top / "shared"), std::vector<std::string>{"others.txt"});
    }
    ::umask(old_mask);
}

// A child process of the test's own, started while the test process has no other thread, so the
// child may start its own. It reports one line through a pipe. Its temporary folders go inside one
// of the parent's, since a killed child removes none of its own.
class Child {
public:
    explicit Child(const std::function<void(int report)>& body) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            ::setenv("TMPDIR", temporaries_.path().c_str(), 1);
            try {
                body(fds[1]);
            } catch (...) {
                say(fds[1], "the child threw");
            }
            ::_exit(1);
        }
        ::close(fds[1]);
        report_.reset(fds[0]);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }

    static void say(int report, const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(report, text.data(), text.size());
    }
    // The child's line, or what kept it from coming.
    std::string report() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.empty() || line.back() != '\n') {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{report_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "(no report)";
            char c;
            if (::read(report_.get(), &c, 1) != 1) return line + "(the child ended)";
            line += c;
        }
        line.pop_back();
        return line;
    }
    void kill() { ::kill(pid_, SIGKILL); }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

private:
    testsupport::TempDir temporaries_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    platform::UniqueFd report_;
};

// The first name in `folder` other than `target` that this process has open with bytes in it: the
// download's temporary file, named or not.
std::string written_temporary(const fs::path& folder, const std::string& target) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string file = fs::read_symlink(fd.path(), ec).string();
        if (file.rfind(folder.string() + "/", 0) != 0 || file == (folder / target).string()) continue;
        struct stat st {};
        if (::stat(fd.path().c_str(), &st) == 0 && st.st_size > 0) return file;
    }
    return "";
}

// In the child: a download through a relay that stalls it after a megabyte, until its temporary
// file holds bytes; then `end` ends the child.
void download_until_written(int report, Sshd& sshd, const std::string& from, const fs::path& folder,
                            const std::function<void()>& end) {
    Harness h;
    h.login_new_user();
    TcpRelay relay(sshd.port());
    const auto id = h.ok("start_sftp_session", {{"sessionId", save_session_at(h, relay.port())}});
    relay.hold_after(1u << 20);
    auto started =
        h.start("sftp_download_file",
                {{"sftpId", id}, {"remotePath", from}, {"localPath", (folder / "target.bin").string()}});
    std::string temporary;
    if (!wait_until([&] { return relay.holding(); }) ||
        !wait_until([&] { return !(temporary = written_temporary(folder, "target.bin")).empty(); })) {
        Child::say(report, "the download never wrote");
        return;
    }
    Child::say(report, "writing " + temporary);
    end();
}

TEST(DownloadCrash, AKillMidDownloadLeavesNoTemporaryFile) {
    TAVRO_REQUIRE_SSHD(sshd);
    RemoteFolder remote;
    write_file(remote.path() / "big.bin", std::string(16u << 20, 'd'));
    for (const bool target_exists : {false, true}) {
        SCOPED_TRACE(target_exists ? "over an existing target" : "a new target");
        testsupport::TempDir local;
        if (target_exists) write_file(local.path() / "target.bin", "old content");
        Child child([&](int report) {
            download_until_written(report, *sshd, remote / "big.bin", local.path(), [] {
                for (;;) ::pause();
            });
        });
        EXPECT_EQ(child.report().rfind("writing ", 0), 0u);
        child.kill();
        const int status = child.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(names_in(local.path()),
                  target_exists ? std::vector<std::string>{"target.bin"} : std::vector<std::string>{});
        if (target_exists) {
            EXPECT_TRUE(holds(local.path() / "target.bin", "old content"));
        }
    }
}

// Where the temporary file needs a name, closing the window (which ends the process through
// end_process) removes it.
TEST(DownloadCrash, TheWindowsCloseRemovesANamedTemporaryFile) {
    TAVRO_REQUIRE_SSHD(sshd);
    const NoUnnamedFiles folder;
    if (!folder.why_not().empty()) GTEST_SKIP() << folder.why_not();
    RemoteFolder remote;
    write_file(remote.path() / "big.bin", std::string(16u << 20, 'd'));
    for (const bool target_exists : {false, true}) {
        SCOPED_TRACE(target_exists ? "over an existing target" : "a new target");
        if (target_exists) write_file(folder.path() / "target.bin", "old content");
        Child child([&](int report) {
            download_until_written(report, *sshd, remote / "big.bin", folder.path(),
                                   [] { platform::end_process(0); });
        });
        const std::string said = child.report();
        EXPECT_EQ(said.rfind("writing " + folder.path().string() + "/.", 0), 0u) << said;
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(names_in(folder.path()),
                  target_exists ? std::vector<std::string>{"target.bin"} : std::vector<std::string>{});
        if (target_exists) {
            EXPECT_TRUE(holds(folder.path() / "target.bin", "old content"));
        }
        fs::remove(folder.path() / "target.bin");
    }
}

}  // namespace
