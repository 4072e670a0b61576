/*
 * Runs SFTP uploads, downloads and folder uploads against an sshd and compares bytes, return
 * values, progress events, server log and failure texts with exact expectations. Apart from one
 * test that calls a session directly, the tests go through a Harness: open_sftp gives the id that
 * transfer calls carry, start runs a call in the background, and call, ok and fails wait for the
 * answer. Uploads are known by a transfer id the caller picks, which ties together the upload, its
 * progress events and cancel_sftp_upload. Several tests reuse one remote folder from step to step,
 * so the order of their steps matters.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "sftp/sftp_session.hpp"
#include "sftp/sftp_streams.hpp"
#include "support/sftp_support.hpp"
#include "support/silent_listener.hpp"
#include "support/wait.hpp"

namespace {

using testing::HasSubstr;
using namespace sftptest;
namespace fs = std::filesystem;

// The progress events of one transfer, in the order they were sent.
std::vector<Json> progress_of(Harness& h, const std::string& transfer_id) {
    std::vector<Json> found;
    for (const auto& e : h.events().events()) {
        // The name is tested first, so the payload of an event of another kind is not looked into.
        if (e.name == "upload-progress" && e.payload["transferId"] == transfer_id) found.push_back(e.payload);
    }
    return found;
}

// Files and folders are uploaded with the same four keys. The transfer id is free text, and each
// upload within a test gets its own, because progress_of and the cancel call tell uploads apart by
// nothing else.
Json upload_args(std::uint64_t id, const std::string& transfer, const std::string& local,
                 const std::string& remote) {
    return {{"sftpId", id}, {"transferId", transfer}, {"localPath", local}, {"remotePath", remote}};
}

TEST(Uploads, SendProgressAfterEachChunk) {
    TAVRO_REQUIRE_SSHD(sshd);
    // Both tests that read sftp_log() restart the server with true first. It has to come before
    // the session is opened, as a restart afterwards would pull the server from under it.
    sshd->restart_with(true);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    const auto id = open_sftp(h, *sshd);

    // 70,000 bytes make two full chunks of 32768 and a last one of 4464, so both a full and a
    // short chunk are covered.
    const std::string content = pattern(70'000, 1);
    write_file(local.path() / "seventy.bin", content);
    EXPECT_EQ(h.ok("sftp_upload_file",
                   upload_args(id, "t-70", local.path() / "seventy.bin", remote / "seventy.bin")),
              70'000);
    EXPECT_TRUE(read_file(remote.path() / "seventy.bin") == content);
    // The figures are running sums, not chunk sizes: 32768, then 65536, then 65536 + 4464 = 70000.
    // Comparing whole lists also rules out an extra or repeated event.
    const std::vector<Json> expected = {{{"transferId", "t-70"}, {"uploaded", 32768}, {"total", 70000}},
                                        {{"transferId", "t-70"}, {"uploaded", 65536}, {"total", 70000}},
                                        {{"transferId", "t-70"}, {"uploaded", 70000}, {"total", 70000}}};
    EXPECT_EQ(progress_of(h, "t-70"), expected);
    // EXCL makes the open fail if the name is already taken, so this line in the log shows that a
    // new file was created and not an existing one opened.
    EXPECT_THAT(sshd->sftp_log(),
                HasSubstr("open \"" + (remote / "seventy.bin") + "\" flags WRITE,CREATE,EXCL mode 0666"));
    // A finished upload is no longer registered. The same answer is expected further down after
    // failed uploads, so an id must be dropped on the error paths too.
    EXPECT_EQ(h.fails("cancel_sftp_upload", {{"transferId", "t-70"}}), "Transfer not found");

    // An empty file empties the remote one and sends nothing.
    write_file(local.path() / "empty", "");
    EXPECT_EQ(
        h.ok("sftp_upload_file", upload_args(id, "t-0", local.path() / "empty", remote / "seventy.bin")), 0);
    EXPECT_EQ(read_file(remote.path() / "seventy.bin"), "");
    EXPECT_TRUE(progress_of(h, "t-0").empty());

    // A local file that cannot be read leaves the remote side as it was.
    write_file(remote.path() / "kept.txt", "kept");
    // One path does not exist and the other is a folder, which exists but has no bytes to read as
    // a file. Both must fail before the remote file is touched.
    for (const fs::path& unreadable : {local.path() / "missing", local.path()}) {
        SCOPED_TRACE(unreadable);
        EXPECT_EQ(h.fails("sftp_upload_file", upload_args(id, "t-bad", unreadable, remote / "kept.txt")),
                  "Failed to read local file");
        EXPECT_EQ(read_file(remote.path() / "kept.txt"), "kept");
        EXPECT_EQ(h.fails("cancel_sftp_upload", {{"transferId", "t-bad"}}), "Transfer not found");
    }
    // The remote parent folder "no" was not made, and an upload of a single file does not make it.
    EXPECT_EQ(h.fails("sftp_upload_file",
                      upload_args(id, "t-dir", local.path() / "seventy.bin", remote / "no/such")),
              "Failed to create remote file");
    // A device that takes no byte: the OPEN works, the first WRITE does not.
    EXPECT_EQ(
        h.fails("sftp_upload_file", upload_args(id, "t-full", local.path() / "seventy.bin", "/dev/full")),
        "Failed to write to remote file");
    EXPECT_EQ(h.fails("cancel_sftp_upload", {{"transferId", "t-full"}}), "Transfer not found");
}

// The server's SFTP process is single-threaded: an OPEN of a pipe for writing holds it until a
// reader comes, which keeps the upload before its first chunk for as long as the test needs. The
// pipe stood there before the upload: it stays.
TEST(Uploads, ACancelBeforeTheFirstChunkEndsTheUpload) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    const auto id = open_sftp(h, *sshd);
    write_file(local.path() / "data.bin", pattern(100'000, 2));
    const std::string pipe = remote / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    // mkfifo's mode is reduced by the umask, so the chmod is what really gives 0666 and lets an
    // account other than the test's own open the pipe for writing.
    ASSERT_EQ(::chmod(pipe.c_str(), 0666), 0);

    auto upload = h.start("sftp_upload_file", upload_args(id, "t-c", local.path() / "data.bin", pipe));
    // start returns before the upload is sure to be registered, and until then a cancel fails.
    // Repeating it until it succeeds proves that the upload is known and still waiting in its
    // OPEN.
    ASSERT_TRUE(testsupport::wait_until([&] {
        return h.call("cancel_sftp_upload", {{"transferId", "t-c"}}).ok;
    }));
    EXPECT_TRUE(h.ok("cancel_sftp_upload", {{"transferId", "t-c"}}).is_null());  // twice is fine
    // Opening the read end frees the server from its blocked OPEN. O_NONBLOCK lets this open
    // return at once whether or not a writer is there. It must come before upload.get(), which
    // would otherwise wait on a server that is still held.
    const platform::UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());

    const auto answer = upload.get();
    EXPECT_EQ(answer.failure, "Transfer cancelled by user");
    // symlink_status looks at the name itself, so the check is that the pipe was neither removed
    // nor replaced by a plain file.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
    EXPECT_TRUE(progress_of(h, "t-c").empty());
    EXPECT_EQ(h.fails("cancel_sftp_upload", {{"transferId", "t-c"}}), "Transfer not found");
}

// A cancel takes hold before the next chunk is sent: here it comes with a progress figure, and the
// server (its own count, in its log) takes no more than the requests then under way beyond it.
TEST(Uploads, ACancelMidwayStopsWithinTheRequestsUnderWay) {
    TAVRO_REQUIRE_SSHD(sshd);
    sshd->restart_with(true);
    RemoteFolder remote;
    testsupport::TempDir local;
    const fs::path big = local.path() / "big.bin";
    // A sparse 64 MiB file reads as zeros without filling the disk, and leaves plenty still to
    // send when the cancel comes at 4 MiB.
    sparse_file(big, std::uint64_t{64} << 20);
    // The session is used directly here, without the Harness, so that the cancel can be given from
    // inside the progress callback, at a known figure.
    auto session = connect_session(*sshd);
    ASSERT_TRUE(session) << session.error().chain_text();

    sftp::CancelSignal cancel;
    std::uint64_t cancelled_at = 0;
    const auto uploaded = (*session)->upload_file(
        big, remote / "big.bin",
        [&](std::uint64_t done, std::uint64_t) {
            // Only the first figure at or past 4 MiB is kept. With steps of 32768 bytes that is
            // 128 chunks, or 4194304. Progress may still arrive for requests already sent, and
            // taking a later figure would shift the limits checked below.
            if (cancelled_at == 0 && done >= (std::uint64_t{4} << 20)) {
                cancelled_at = done;
                cancel.cancel();
            }
        },
        cancel);
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().message(), "Transfer cancelled by user");
    // The name was free before, so a cancelled upload must not leave a partial file under it.
    EXPECT_FALSE(fs::exists(remote.path() / "big.bin"));

    const std::regex closed("close \"" + (remote / "big.bin") + "\" bytes read \\d+ written (\\d+)");
    std::smatch found;
    // The match results point into this string, so it has to outlive the lambda and stay unchanged
    // until found[1] has been read.
    std::string log;
    // The server writes its closing line in its own time, possibly after upload_file has returned,
    // hence the polling.
    ASSERT_TRUE(testsupport::wait_until([&] {
        log = sshd->sftp_log();
        return std::regex_search(log, found, closed);
    })) << log;
    const std::uint64_t written = std::stoull(found[1]);
    // Progress counts bytes the server has taken, so its own total cannot be lower than the figure
    // at which the cancel was given.
    EXPECT_GE(written, cancelled_at);
    // The chunk whose answer led to the callback is no longer under way, which leaves at most
    // transfer_window - 1 others, each of at most chunk_bytes, that may still be written.
    EXPECT_LE(written, cancelled_at + (sftp::transfer_window - 1) * sftp::chunk_bytes);
}

TEST(Uploads, TwoOnOneSessionWriteSideBySide) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    const auto id = open_sftp(h, *sshd);
    // 32 MiB is 1024 chunks of 32768 bytes, long enough for the two uploads to overlap. The
    // different second arguments give the two files different content, so mixed-up chunks would
    // show.
    const std::string a = pattern(32 << 20, 3);
    const std::string b = pattern(32 << 20, 4);
    write_file(local.path() / "a", a);
    write_file(local.path() / "b", b);

    auto first = h.start("sftp_upload_file", upload_args(id, "t-a", local.path() / "a", remote / "a"));
    auto second = h.start("sftp_upload_file", upload_args(id, "t-b", local.path() / "b", remote / "b"));
    EXPECT_EQ(first.get().value, a.size());
    EXPECT_EQ(second.get().value, b.size());
    EXPECT_TRUE(read_file(remote.path() / "a") == a);
    EXPECT_TRUE(read_file(remote.path() / "b") == b);

    // Each got chunks through while the other was still sending.
    const auto events = h.events().events();
    // Gives the position in the shared event list of a transfer's first event, or of its last one
    // if last is true, and -1 if it has none.
    const auto index_of = [&](const std::string& transfer, bool last) {
        std::ptrdiff_t found = -1;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].payload["transferId"] != transfer) continue;
            found = static_cast<std::ptrdiff_t>(i);
            if (!last) break;
        }
        return found;
    };
    // Two runs overlap when each begins before the other ends. For the order a, a, b, b the first
    // b is at 2 and the last a at 1, so this line fails. A transfer without events gives -1 and
    // fails the comparison where it stands on the right.
    EXPECT_LT(index_of("t-b", false), index_of("t-a", true));
    EXPECT_LT(index_of("t-a", false), index_of("t-b", true));
    EXPECT_EQ(progress_of(h, "t-a").size(), 1024u);
}

TEST(Downloads, ReplaceTheTargetOnlyOnceComplete) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    const auto id = open_sftp(h, *sshd);
    // Uses call and not ok or fails, so one helper serves both the checks on value and those on
    // failure.
    const auto download = [&](const std::string& from, const fs::path& to) {
        return h.call("sftp_download_file",
                      {{"sftpId", id}, {"remotePath", from}, {"localPath", to.string()}});
    };
    // 300,001 is nine chunks of 32768 plus 5089 bytes, so the download ends on a short read.
    const std::string content = pattern(300'001, 5);
    write_file(remote.path() / "data.bin", content);

    // The umask holds for the whole process, so it is fixed here and put back after the mode
    // checks. With 022 a new file asked for with 0666 comes out as 0644.
    const mode_t old_mask = ::umask(022);
    EXPECT_EQ(download(remote / "data.bin", local.path() / "new.bin").value, content.size());
    EXPECT_TRUE(read_file(local.path() / "new.bin") == content);
    EXPECT_EQ(fs::status(local.path() / "new.bin").permissions(), fs::perms(0644));

    // An existing target keeps its mode and loses its old content.
    write_file(local.path() / "old.bin", pattern(500'000, 6));
    ::chmod((local.path() / "old.bin").c_str(), 0600);
    // The old file had 500,000 bytes, more than the 300,001 now arriving, so a target written over
    // without being cut would keep a tail and fail the comparison.
    EXPECT_EQ(download(remote / "data.bin", local.path() / "old.bin").value, content.size());
    EXPECT_TRUE(read_file(local.path() / "old.bin") == content);
    EXPECT_EQ(fs::status(local.path() / "old.bin").permissions(), fs::perms(0600));
    ::umask(old_mask);

    write_file(remote.path() / "empty", "");
    EXPECT_EQ(download(remote / "empty", local.path() / "empty").value, 0);
    EXPECT_EQ(read_file(local.path() / "empty"), "");

    // Failures leave the target as it was and no temporary file behind.
    EXPECT_EQ(download(remote / "missing", local.path() / "missing.bin").failure,
              "Failed to open remote file");
    EXPECT_FALSE(fs::exists(local.path() / "missing.bin"));
    fs::create_directory(remote.path() / "folder");
    // The failure names reading, not opening: a remote folder gets past the open and fails at the
    // first read. The target is the complete old.bin, which must survive.
    EXPECT_EQ(download(remote / "folder", local.path() / "old.bin").failure, "Failed to read remote file");
    EXPECT_TRUE(read_file(local.path() / "old.bin") == content);
    EXPECT_EQ(download(remote / "data.bin", local.path() / "no" / "such.bin").failure,
              "Failed to write local file");
    // With an empty remote file there is no byte to write, yet a target that cannot be created
    // must still be reported and not pass as a download of 0 bytes.
    EXPECT_EQ(download(remote / "empty", local.path() / "no" / "such.bin").failure,
              "Failed to write local file");
    // The remote read fails first, and wins over a local side that could not be written either.
    EXPECT_EQ(download(remote / "folder", local.path() / "no" / "such.bin").failure,
              "Failed to read remote file");
    // Listing the whole folder also catches leftovers under names the test cannot know. It is
    // sorted because a directory listing has no set order.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(local.path())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"empty", "new.bin", "old.bin"}));
}

TEST(FolderUploads, ReportPercentOfFilesDone) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    RemoteFolder remote;
    RemoteFolder elsewhere;
    testsupport::TempDir local;
    const auto id = open_sftp(h, *sshd);
    const fs::path top = local.path() / "site";
    fs::create_directories(top / "css");
    fs::create_directories(top / "empty");
    write_file(top / "index.html", "<html>");
    write_file(top / "css" / "main.css", "body{}");
    write_file(top / "notes.txt", "notes");
    // Both links must be skipped. This one leads out of the tree to a real folder, so following it
    // would create a "link" folder on the server.
    fs::create_directory_symlink(elsewhere.path(), top / "link");
    fs::create_symlink(top / "notes.txt", top / "file-link");

    // The files in the order the system lists them, depth first.
    std::vector<std::string> order;
    // Listing order is up to the file system, so the expected order is read from the same folder
    // and not written down. css holds a single file, so no order inside it needs to be known.
    for (const auto& entry : fs::directory_iterator(top)) {
        const std::string name = entry.path().filename();
        // This must come before is_regular_file, which follows links and would count file-link as
        // a fourth file.
        if (entry.is_symlink()) continue;
        if (name == "css") order.push_back("css/main.css");
        if (entry.is_regular_file()) order.push_back(name);
    }
    ASSERT_EQ(order.size(), 3u);

    EXPECT_TRUE(h.ok("sftp_upload_folder", upload_args(id, "t-f", top, remote.path().string())).is_null());
    const auto events = progress_of(h, "t-f");
    ASSERT_EQ(events.size(), 3u);
    // One, two and three files of three give 33.3, 66.7 and 100, cut to whole numbers.
    const int percents[] = {33, 66, 100};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i], (Json{{"transferId", "t-f"},
                                   {"uploaded", percents[i]},
                                   {"total", 100},
                                   {"currentFile", order[i]}}));
    }
    EXPECT_EQ(read_file(remote.path() / "css" / "main.css"), "body{}");
    EXPECT_EQ(read_file(remote.path() / "index.html"), "<html>");
    // An empty folder is created too, though it adds nothing to the progress, which counts files.
    EXPECT_TRUE(fs::is_directory(remote.path() / "empty"));
    // Without symlink_status, exists would follow a link and report a dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote.path() / "link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote.path() / "file-link")));

    // Again into the same folder: the first sub-folder already stands there and ends it.
    EXPECT_EQ(h.fails("sftp_upload_folder", upload_args(id, "t-again", top, remote.path().string())),
              "Failed to create remote directory");
    EXPECT_EQ(h.fails("cancel_sftp_upload", {{"transferId", "t-again"}}), "Transfer not found");

    fs::create_directory(local.path() / "nothing");
    EXPECT_TRUE(
        h.ok("sftp_upload_folder", upload_args(id, "t-e", local.path() / "nothing", remote.path().string()))
            .is_null());
    // With no files there is no percentage to work out, so the upload succeeds without an event.
    EXPECT_TRUE(progress_of(h, "t-e").empty());
    EXPECT_EQ(h.fails("sftp_upload_folder",
                      upload_args(id, "t-m", local.path() / "missing", remote.path().string())),
              "Failed to read local directory");
}

// n / total x 100 in double precision, cut towards zero: the 57th of 100 files reads 56.
TEST(FolderUploads, PercentIsCutTowardsZero) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    const auto id = open_sftp(h, *sshd);
    for (int i = 0; i < 100; ++i) write_file(local.path() / ("f" + std::to_string(i)), "x");
    EXPECT_TRUE(
        h.ok("sftp_upload_folder", upload_args(id, "t-100", local.path(), remote.path().string())).is_null());
    const auto events = progress_of(h, "t-100");
    ASSERT_EQ(events.size(), 100u);
    // Index 56 is the 57th file. 0.57 has no exact double, and 0.57 x 100 comes out just under 57,
    // so the cut gives 56. Rounding, or multiplying before dividing, would give 57 and change what
    // is reported.
    EXPECT_EQ(events[56]["uploaded"], 56);
    EXPECT_EQ(events[0]["uploaded"], 1);
    EXPECT_EQ(events[99]["uploaded"], 100);
}

// Quick calls keep answering while uploads and a connect that gets no answer hold workers.
TEST(Uploads, LocalReadsKeepAnsweringMeanwhile) {
    TAVRO_REQUIRE_SSHD(sshd);
    ::setenv("SHELL", "/bin/sh", 1);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    const auto id = open_sftp(h, *sshd);
    write_file(local.path() / "data.bin", pattern(4 << 20, 7));

    // Takes the connection into its backlog and never says a word.
    testsupport::SilentListener silent;
    // The system completes the TCP connection from the backlog, so connect_ssh gets through to a
    // peer and then waits for a greeting that does not come.
    Json silent_session = {{"name", "silent"},      {"sessionType", "ssh"}, {"host", "127.0.0.1"},
                           {"port", silent.port()}, {"username", "nobody"}, {"authType", "password"},
                           {"password", "x"}};
    const auto silent_id = h.ok("save_session", silent_session);
    // The local shell is opened before the background calls start, so that only the reads compete
    // with them.
    const std::string shell = h.ok("connect_local").get<std::string>();

    auto hanging = h.start("connect_ssh", {{"sessionId", silent_id}});
    std::vector<std::future<bridge::Answer>> uploads;
    // Twenty uploads share one session, each with its own transfer id and remote name, to keep
    // many calls under way at once.
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        uploads.push_back(
            h.start("sftp_upload_file", upload_args(id, "t-" + n, local.path() / "data.bin", remote / n)));
    }
    // A wait of zero seconds only asks whether the answer is there, so the read loop is not held
    // up.
    const auto all_done = [&] {
        for (auto& u : uploads) {
            if (u.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        }
        return true;
    };
    int reads = 0;
    // Reads go on while an upload is running, and at least ten are made in any case. If the
    // uploads end after three reads, seven more follow, with the connect still unanswered or
    // already given up.
    while (!all_done() || reads < 10) {
        const auto started = std::chrono::steady_clock::now();
        // The call may take five seconds although one is the limit checked below, so a slow read
        // is reported as slow and not merely as a lost answer.
        const auto read = h.call("read_local_output", {{"connectionId", shell}}, std::chrono::seconds(5));
        EXPECT_TRUE(read.ok) << read.failure;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
            << "read " << reads << " waited";
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& u : uploads) EXPECT_EQ(u.get().value, 4u << 20);
    // Waits for the connect to give up. A listener that says nothing cannot lead to a session, so
    // success here would be wrong.
    EXPECT_FALSE(hanging.get().ok);
}

}  // namespace
