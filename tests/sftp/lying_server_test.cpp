#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "sftp/sftp_session.hpp"
#include "support/fake_sftp.hpp"
#include "support/memory.hpp"
#include "support/sanitizers.hpp"
#include "support/sftp_support.hpp"
#include "support/tcp_relay.hpp"
#include "support/wait.hpp"

namespace {

using namespace sftptest;
using testsupport::FakeSftpServer;
using testsupport::TcpRelay;
using testsupport::wait_until;

// Runs `body` to its end on a thread of its own with a stack of 256 KiB, where a walk that takes
// stack per level dies long before it reaches the path limit (some two thousand levels).
void on_small_stack(std::function<void()> body) {
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, 256u << 10), 0);
    pthread_t thread;
    const auto run = [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(::pthread_create(&thread, &attr, run, &body), 0);
    ::pthread_attr_destroy(&attr);
    ASSERT_EQ(::pthread_join(thread, nullptr), 0);
}

std::shared_ptr<sftp::SftpSession> connect_directly(const Sshd& sshd) {
    auto session = sftp::SftpSession::connect("127.0.0.1", sshd.port(), Sshd::user,
                                              {ssh::SshAuth::Password{ssh::SecretText(Sshd::password)}});
    EXPECT_TRUE(session) << session.error().chain_text() << "\n" << sshd.log();
    return session ? std::move(session).value() : nullptr;
}

// A server whose every folder holds a folder "d": the walk goes down until the path would be
// longer than any system names (PATH_MAX), and fails there as a folder that cannot be read.
TEST(LyingServer, AnEndlesslyDeepTreeFailsTheDeleteWithoutACrash) {
    TAVRO_REQUIRE_SSHD(sshd);
    // The direct connect records the server's key: in a home of its own, not in one that another
    // run's server on the same port wrote to.
    const testsupport::TempDataHome home;
    const FakeSftpServer fake(*sshd, "deep");
    const auto session = connect_directly(*sshd);
    ASSERT_NE(session, nullptr);
    std::string failure;
    testsupport::reset_peak_memory();
    [[maybe_unused]] const std::uint64_t before = testsupport::status_bytes("VmRSS");
    on_small_stack([&] {
        const auto deleted = session->delete_path("/top", true);
        failure = deleted ? "deleted" : deleted.error().message();
    });
    EXPECT_EQ(failure, "Failed to read directory for deletion");
#ifndef TAVRO_SANITIZED
    const std::uint64_t peak = testsupport::status_bytes("VmHWM");
    EXPECT_LT(peak - std::min(peak, before), std::uint64_t{16} << 20)
        << "peak " << peak << ", before " << before;
#endif

    std::size_t deepest = 0;
    for (const auto& request : fake.requests()) {
        const auto space = request.find(' ');
        const std::string name = request.substr(0, space);
        SCOPED_TRACE(name);
        EXPECT_TRUE(name == "opendir" || name == "readdir" || name == "close");
        if (name == "opendir") deepest = std::max(deepest, request.size() - space - 1);
    }
    // "/top" and then "/d" per level: the last folder read is the deepest within the limit.
    EXPECT_LE(deepest, std::size_t{PATH_MAX});
    EXPECT_GT(deepest, std::size_t{PATH_MAX} - 2);

    // The same through the command, on a pool worker.
    Harness h;
    h.login_new_user();
    const auto id = h.ok("start_sftp_session", {{"sessionId", save_session(h, *sshd)}});
    EXPECT_EQ(h.fails("sftp_delete", {{"sftpId", id}, {"path", "/top"}, {"isDirectory", true}}),
              "Failed to read directory for deletion");
}

// Names no folder can hold ("", ".", "..", with a "/" or a NUL) are what a broken or hostile server
// sends: joined as they come they name the folder itself, its parent or a place outside it.
TEST(LyingServer, NamesThatLeaveTheFolderArePassedOver) {
    TAVRO_REQUIRE_SSHD(sshd);
    const FakeSftpServer fake(*sshd, "names");
    Harness h;
    h.login_new_user();
    const auto id = h.ok("start_sftp_session", {{"sessionId", save_session(h, *sshd)}});

    const Json listed = h.ok("list_sftp_directory", {{"sftpId", id}, {"path", "/top"}});
    const Json expected = Json::array({{{"name", "ok.txt"},
                                        {"path", "/top/ok.txt"},
                                        {"is_directory", false},
                                        {"size", 0},
                                        {"modified", 0},
                                        {"permissions", 0100644}},
                                       {{"name", "sub"},
                                        {"path", "/top/sub"},
                                        {"is_directory", true},
                                        {"size", 0},
                                        {"modified", 0},
                                        {"permissions", 040755}}});
    EXPECT_EQ(listed, expected);

    EXPECT_TRUE(h.ok("sftp_delete", {{"sftpId", id}, {"path", "/top"}, {"isDirectory", true}}).is_null());
    const std::vector<std::string> reading_top = {"opendir /top", "readdir /top", "readdir /top",
                                                  "close /top"};
    std::vector<std::string> sent = fake.requests();
    ASSERT_GE(sent.size(), reading_top.size());
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(reading_top.size()));  // the listing
    EXPECT_EQ(sent, (std::vector<std::string>{"opendir /top", "readdir /top", "readdir /top", "close /top",
                                              "remove /top/ok.txt", "opendir /top/sub", "readdir /top/sub",
                                              "readdir /top/sub", "close /top/sub",
                                              "remove /top/sub/inner.txt", "rmdir /top/sub", "rmdir /top"}));
}

// Every command that waits on the session, and what each answers once its requests get no reply.
struct Waiting {
    const char* command;
    Json args;
    const char* failure;  // null: answers null; "/": answers "/"
};

std::vector<Waiting> waiting_calls(const std::string& local) {
    return {
        {"get_sftp_home_directory", Json::object(), "/"},
        {"sftp_create_directory", {{"path", "/made"}}, "Failed to create directory"},
        {"sftp_create_directories_recursive", {{"paths", {"/a", "/a/b"}}}, nullptr},
        {"sftp_delete", {{"path", "/f"}, {"isDirectory", false}}, "Failed to remove file"},
        {"sftp_delete", {{"path", "/top"}, {"isDirectory", true}}, "Failed to read directory for deletion"},
        {"sftp_rename", {{"oldPath", "/f"}, {"newPath", "/g"}}, "Failed to rename"},
        {"sftp_set_permissions", {{"path", "/f"}, {"mode", 0644}}, "Failed to set permissions"},
        {"sftp_read_file", {{"path", "/f"}}, "Failed to open remote file"},
        {"sftp_write_file", {{"path", "/f"}, {"content", "x"}}, "Failed to create remote file"},
        {"sftp_upload_file",
         {{"transferId", "t-file"}, {"localPath", local + "/up.txt"}, {"remotePath", "/up.txt"}},
         "Failed to create remote file"},
        {"sftp_upload_folder",
         {{"transferId", "t-folder"}, {"localPath", local}, {"remotePath", "/up"}},
         "Failed to create remote file"},
        {"sftp_download_file",
         {{"remotePath", "/f"}, {"localPath", local + "/down.txt"}},
         "Failed to open remote file"},
    };
}

// How a request goes without an answer: a server that says nothing, and the real server behind a
// network that stalls.
enum class Unanswered { fake, stalled_network };
struct UnansweredCase {
    const char* name;
    Unanswered how;
    const char* behaviour;
};
const UnansweredCase unanswered_cases[] = {{"a server that never answers", Unanswered::fake, "silent"},
                                           {"a network that stalls", Unanswered::stalled_network, nullptr}};

// Starts each of `calls` on session `id`.
std::vector<std::future<bridge::Answer>> start_calls(Harness& h, const std::vector<Waiting>& calls,
                                                     std::uint64_t id) {
    std::vector<std::future<bridge::Answer>> started;
    for (const auto& call : calls) {
        Json args = call.args;
        args["sftpId"] = id;
        started.push_back(h.start(call.command, args));
    }
    return started;
}

// Expects each call to answer as `calls` says, within `bound`.
void expect_answers(const std::vector<Waiting>& calls, std::vector<std::future<bridge::Answer>>& answers,
                    std::chrono::seconds bound) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].command + std::string(" ") + calls[i].args.dump());
        ASSERT_EQ(answers[i].wait_for(bound), std::future_status::ready);
        const auto answer = answers[i].get();
        if (calls[i].failure == nullptr) {
            EXPECT_TRUE(answer.ok && answer.value.is_null()) << answer.failure;
        } else if (std::string(calls[i].failure) == "/") {
            EXPECT_EQ(answer.value, "/") << answer.failure;
        } else {
            EXPECT_EQ(answer.failure, calls[i].failure);
        }
    }
}

// One listing waits for a reply that never comes, and every other command on that session waits
// behind it. Closing the session ends them all, each with its own answer, and quickly: what they
// ask after the close does not wait again.
void expect_close_ends_every_wait(Sshd* sshd, const UnansweredCase& c) {
    // Declared before the server is swapped, so that a call still stuck (a fault) is freed by the
    // restart that ends the test, before the harness waits for its calls.
    Harness h;
    h.login_new_user();
    testsupport::TempDir local;
    write_file(local.path() / "up.txt", "up");
    std::optional<FakeSftpServer> fake;
    std::optional<TcpRelay> relay;
    if (c.how == Unanswered::fake) {
        fake.emplace(*sshd, c.behaviour);
    } else {
        sshd->restart_with(true);
        relay.emplace(sshd->port());
    }
    const auto id =
        h.ok("start_sftp_session", {{"sessionId", save_session_at(h, relay ? relay->port() : sshd->port())}})
            .get<std::uint64_t>();
    if (relay) relay->hold_after(0);

    auto listing = h.start("list_sftp_directory", {{"sftpId", id}, {"path", "/stuck"}});
    ASSERT_TRUE(wait_until([&] {
        if (fake) return !fake->requests().empty();
        return sshd->sftp_log().find("opendir \"/stuck\"") != std::string::npos;
    }));
    EXPECT_TRUE(h.call("get_hostname", {}, std::chrono::seconds(5)).ok);
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    const auto calls = waiting_calls(local.path().string());
    auto waiting = start_calls(h, calls, id);
    // Each has its share of the session: past the lookup, it waits on the session itself.
    ASSERT_TRUE(wait_until([&] {
        auto list = h.state().sftp_sessions.lock();
        return (**list)[id].use_count() == static_cast<long>(2 + calls.size());
    }));

    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", id}}).is_null());
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(listing.get().failure, "Failed to read directory");
    expect_answers(calls, waiting, std::chrono::seconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(10));
    EXPECT_FALSE(std::filesystem::exists(local.path() / "down.txt"));
    EXPECT_EQ(h.fails("list_sftp_directory", {{"sftpId", id}, {"path", "/"}}), "SFTP session not found");
    // Nothing but the stuck listing's first request was ever sent.
    if (fake) {
        EXPECT_EQ(fake->requests(), std::vector<std::string>{"opendir /stuck"});
    }
    if (relay) {
        relay.reset();
        sshd->restart_with(false);
    }
}

TEST(LyingServer, ClosingEndsEveryCallWaitingOnTheSession) {
    TAVRO_REQUIRE_SSHD(sshd);
    for (const auto& c : unanswered_cases) {
        SCOPED_TRACE(c.name);
        expect_close_ends_every_wait(sshd, c);
    }
}

// How long a test waits for what the program's own `limit` brings: that, with room for a slow build.
std::chrono::seconds soon_after(std::chrono::seconds limit) {
    return limit + std::chrono::seconds(10 * testsupport::build_slowdown);
}

// How many READDIRs the fake server was sent.
std::size_t readdirs(const FakeSftpServer& fake) {
    const auto sent = fake.requests();
    return static_cast<std::size_t>(std::count_if(
        sent.begin(), sent.end(), [](const std::string& r) { return r.rfind("readdir ", 0) == 0; }));
}

// A user logged in with an SFTP session open on the fake server.
struct FakeSession {
    FakeSession(Sshd& sshd, const char* behaviour) : fake(sshd, behaviour) {
        h.login_new_user();
        id = h.ok("start_sftp_session", {{"sessionId", save_session(h, sshd)}});
    }
    Harness h;
    FakeSftpServer fake;
    bridge::Json id;
};

// A server that answers every READDIR with names and never with end of file. The listing takes
// names up to its bound and not a READDIR more, then fails and closes the folder. The fake ends the
// session at twice the bound, so that a client without one fails this test instead of the machine.
TEST(LyingServer, AListingWithoutEndStopsAtItsBound) {
    TAVRO_REQUIRE_SSHD(sshd);
    struct Case {
        const char* behaviour;
        std::uint64_t per_readdir;  // what the fake counts in each reply: names, or bytes of names
        std::uint64_t bound;
    };
    const Case cases[] = {
        {"endless-short", 1000, sftp::SftpSession::max_listing_entries},
        {"endless-long", 200 * sftp::SftpSession::listing_entry_bytes("/top", std::string(4000, 'n')),
         sftp::SftpSession::max_listing_bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        FakeSession session(*sshd, c.behaviour);
        auto& [h, fake, id] = session;
        // Some 150 MB pass first: in a sanitizer's build that takes a while.
        const auto listed = h.call("list_sftp_directory", {{"sftpId", id}, {"path", "/top"}},
                                   std::chrono::minutes(testsupport::build_slowdown));
        EXPECT_EQ(listed.failure, "Failed to read directory");
        const std::uint64_t taken = readdirs(fake) * c.per_readdir;
        EXPECT_GT(taken, c.bound);
        EXPECT_LE(taken - c.per_readdir, c.bound);
        const auto sent = fake.requests();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), "close /top");
    }
}

// A listing costs what its answer holds: each entry's path repeats the folder's, and escapes make
// a name up to six times longer. Short names in a home of 4,000 bytes (the page lists the home by
// itself) and names of control bytes fail the listing within its bounds, and what the failure costs
// stays near them; the largest folders users keep, of the longest names, still list.
TEST(LyingServer, AListingIsBoundedByWhatItsAnswerHolds) {
    TAVRO_REQUIRE_SSHD(sshd);
    const std::string long_folder = "/" + std::string(699, 'p');
    struct Case {
        const char* behaviour;  // 100,000 names of each server's length and byte
        bool in_home;           // listed in the server's home, else in long_folder
        bool lists;
    };
    const Case cases[] = {
        {"wide,100000,1,61", true, false},     // 400 MB of paths
        {"wide,100000,200,01", false, false},  // 320 MB of answer, 120 MB of entries read
        {"wide,100000,255,61", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        FakeSession session(*sshd, c.behaviour);
        auto& [h, fake, id] = session;
        const std::string folder =
            c.in_home ? h.ok("get_sftp_home_directory", {{"sftpId", id}}).get<std::string>() : long_folder;
        ASSERT_EQ(folder.size(), c.in_home ? 4000u : 700u);
        testsupport::reset_peak_memory();
        const std::uint64_t before = testsupport::status_bytes("VmRSS");
        const std::string answer = h.call_text("list_sftp_directory", {{"sftpId", id}, {"path", folder}},
                                               std::chrono::minutes(testsupport::build_slowdown));
        [[maybe_unused]] const std::uint64_t peak = testsupport::status_bytes("VmHWM") - before;
        if (c.lists) {
            ASSERT_EQ(answer.rfind(R"({"ok":true,"value":[{"name":")", 0), 0u) << answer.substr(0, 200);
            std::size_t entries = 0;
            for (std::size_t at = 0; (at = answer.find("\"path\":", at)) != std::string::npos; ++at)
                ++entries;
            EXPECT_EQ(entries, 100'000u);
        } else {
            EXPECT_EQ(answer, R"({"ok":false,"error":"Failed to read directory"})");
            const auto sent = fake.requests();
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back(), "close " + folder);
        }
#ifndef TAVRO_SANITIZED
        // What was read, at most the bound, and the answer made from it, at most the bound too.
        EXPECT_LT(peak, (c.lists ? 2 : 1) * sftp::SftpSession::max_listing_bytes + (64u << 20)) << peak;
#endif
    }
}

// A listing whose server keeps answering, with nothing: the close ends it all the same, at once.
TEST(LyingServer, ClosingEndsAListingWhileTheServerGoesOnAnswering) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;  // before the fake: a listing still going (a fault) ends with the server's restart
    h.login_new_user();
    const FakeSftpServer fake(*sshd, "endless-empty");
    const auto id = h.ok("start_sftp_session", {{"sessionId", save_session(h, *sshd)}});
    auto listing = h.start("list_sftp_directory", {{"sftpId", id}, {"path", "/top"}});
    ASSERT_TRUE(wait_until([&] { return readdirs(fake) >= 3; }));

    EXPECT_TRUE(h.ok("close_sftp_session", {{"sftpId", id}}).is_null());
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(listing.get().failure, "Failed to read directory");
}

// A reply to an id no request has, and a reply whose bytes stop part-way: the stream cannot be
// followed any further. The session ends as a close ends it, with no close: the listing and every
// call behind it answer their failure texts, and nothing more is sent.
void expect_break_ends_session(Sshd* sshd, const char* behaviour) {
    const auto bound = soon_after(sftp::frame_stall_limit);
    Harness h;
    h.login_new_user();
    testsupport::TempDir local;
    write_file(local.path() / "up.txt", "up");
    const FakeSftpServer fake(*sshd, behaviour);
    const auto id = h.ok("start_sftp_session", {{"sessionId", save_session(h, *sshd)}}).get<std::uint64_t>();

    auto listing = h.start("list_sftp_directory", {{"sftpId", id}, {"path", "/stuck"}});
    ASSERT_TRUE(wait_until([&] { return !fake.requests().empty(); }));
    const auto calls = waiting_calls(local.path().string());
    auto waiting = start_calls(h, calls, id);
    ASSERT_EQ(listing.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(listing.get().failure, "Failed to read directory");
    expect_answers(calls, waiting, bound);
    EXPECT_FALSE(std::filesystem::exists(local.path() / "down.txt"));
    EXPECT_EQ(fake.requests(), std::vector<std::string>{"opendir /stuck"});
}

TEST(LyingServer, ABrokenStreamEndsTheSession) {
    TAVRO_REQUIRE_SSHD(sshd);
    for (const char* behaviour : {"wrong-id", "cut-short"}) {
        SCOPED_TRACE(behaviour);
        expect_break_ends_session(sshd, behaviour);
    }
}

// The start of SFTP, from the INIT to the VERSION, has one deadline, whatever trickles in, and its
// failure names the step it waited on; a VERSION far larger than any server's is refused.
void expect_start_fails(Sshd* sshd, const char* behaviour, const std::string& failure) {
    Harness h;
    h.login_new_user();
    const FakeSftpServer fake(*sshd, behaviour);
    auto start = h.start("start_sftp_session", {{"sessionId", save_session(h, *sshd)}});
    ASSERT_EQ(start.wait_for(soon_after(ssh::start_time_limit)), std::future_status::ready);
    EXPECT_EQ(start.get().failure, failure);
}

TEST(LyingServer, AVersionSlowOrHugeFailsTheStart) {
    TAVRO_REQUIRE_SSHD(sshd);
    const struct {
        const char* behaviour;
        std::string failure;
    } cases[] = {
        {"version-slow",
         "Erreur de connexion SFTP: Failed to create SFTP client\n\nCaused by:\n    the SFTP version "
         "exchange "
         "timed out"},
        {"version-huge", "Erreur de connexion SFTP: Failed to create SFTP client"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        expect_start_fails(sshd, c.behaviour, c.failure);
    }
}

}  // namespace
