// Several terminals at once: quick calls keep answering while slow ones wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/silent_listener.hpp"
#include "support/wait.hpp"

namespace {

using bridge::Json;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

// Each read's text is appended, so a marker split between two reads is still found. A failed read
// adds nothing and the polling goes on. At the 10 s deadline the text so far is returned without
// the marker, so callers check for it themselves.
std::string read_until(testsupport::Harness& h, const std::string& id, const std::string& marker) {
    std::string seen;
    testsupport::wait_until(
        [&] {
            const auto a = h.call("read_local_output", {{"connectionId", id}});
            if (a.ok) seen += a.value.get<std::string>();
            return seen.find(marker) != std::string::npos;
        },
        10s);
    return seen;
}

TEST(ConcurrentTerminals, LocalReadsKeepAnsweringWhileConnectsHang) {
    ::setenv("SHELL", "/bin/sh", 1);
    testsupport::Harness h;
    h.login_new_user();
    testsupport::SilentListener silent;
    const Json session = h.ok("save_session", {{"name", "silent"},
                                               {"sessionType", "ssh"},
                                               {"host", "127.0.0.1"},
                                               {"port", silent.port()},
                                               {"username", "nobody"},
                                               {"authType", "password"},
                                               {"password", "x"}});
    const std::string shell = h.ok("connect_local").get<std::string>();

    std::vector<std::future<bridge::Answer>> connects;
    // Started without waiting, so all three can be pending together while the loop below reads the
    // shell.
    for (int i = 0; i < 3; ++i) connects.push_back(h.start("connect_ssh", {{"sessionId", session}}));

    // The page polls every open tab 20 times a second; none of these may wait for the connects.
    for (int i = 0; i < 40; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const auto a = h.call("read_local_output", {{"connectionId", shell}}, 5s);
        EXPECT_TRUE(a.ok) << a.failure;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "read " << i << " waited";
        // With this pause the 40 rounds last at least 2 s (40 x 50 ms), so the reads are spread
        // over the time the connects hang instead of coming in one burst.
        std::this_thread::sleep_for(50ms);
    }
    for (auto& c : connects) {
        // Checked before get(), which would otherwise block for as long as a connect that never
        // ends.
        ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(c.get().failure, "Connection timeout: no response from server");
    }
}

TEST(ConcurrentTerminals, ShellsKeepTheirOwnInputAndOutput) {
    ::setenv("SHELL", "/bin/sh", 1);
    testsupport::Harness h;
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(h.ok("connect_local").get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"local_0", "local_1", "local_2", "local_3"}));
    // The sum keeps the terminal's echo of the typed line from passing for the result: for the
    // second shell the echo shows "tab$((1+100))", and only the command's own output holds
    // "tab101". All four commands are sent before any output is read, so text that went to the
    // wrong shell could show up in the checks below.
    for (std::size_t i = 0; i < ids.size(); ++i)
        h.ok("send_local_command",
             {{"connectionId", ids[i]}, {"command", "echo tab$((" + std::to_string(i) + "+100))\n"}});
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        const std::string out = read_until(h, ids[i], "tab" + std::to_string(i + 100));
        EXPECT_THAT(out, HasSubstr("tab" + std::to_string(i + 100)));
        // This covers the output up to the shell's own marker; anything printed later is not
        // looked at.
        for (std::size_t other = 0; other < ids.size(); ++other) {
            if (other == i) continue;
            EXPECT_THAT(out, Not(HasSubstr("tab" + std::to_string(other + 100))));
        }
    }
    // Closing one shell must make its id unknown and leave its neighbour readable.
    h.ok("close_local_shell", {{"connectionId", ids[1]}});
    EXPECT_EQ(h.fails("read_local_output", {{"connectionId", ids[1]}}), "Local shell not found");
    EXPECT_TRUE(h.call("read_local_output", {{"connectionId", ids[2]}}).ok);
}

TEST(ConcurrentTerminals, AKeystrokeDoesNotWaitForAPasteToAnotherTerminal) {
    ::setenv("SHELL", "/bin/sh", 1);
    testsupport::Harness h;
    const std::string pasted = h.ok("connect_local").get<std::string>();
    const std::string typed = h.ok("connect_local").get<std::string>();
    // The split quotes keep the echoed command line from matching: "<ready>" appears only when
    // echo runs, after stty has taken effect. Without -icanon the terminal would hold the paste,
    // which has no newline, to its line limit; with echo on it would send the pasted text back as
    // output that this test never reads. The cat takes the input and prints nothing.
    h.ok("send_local_command", {{"connectionId", pasted},
                                {"command", "stty -icanon -echo; echo \"<rea\"\"dy>\"; cat > /dev/null\n"}});
    EXPECT_THAT(read_until(h, pasted, "<ready>"), HasSubstr("<ready>"));

    // The paste's text is made before it is dispatched; the keystroke follows at once.
    auto paste =
        h.start("send_local_command", {{"connectionId", pasted}, {"command", std::string(8 << 20, 'x')}});
    auto keystroke = h.start("send_local_command", {{"connectionId", typed}, {"command", "k"}});
    // Reading 8 MiB of arguments takes a tenth of a second and more; the keystroke waits for none
    // of it.
    const auto bound = 100ms * testsupport::build_slowdown;
    // The bound is 100 ms in a plain build and 1 s under ThreadSanitizer (factor 10).
    ASSERT_EQ(keystroke.wait_for(bound), std::future_status::ready) << "the keystroke waited for the paste";
    EXPECT_TRUE(keystroke.get().ok);
    // No newline was sent, so the shell has no complete line to run; the "k" comes back as echo.
    EXPECT_THAT(read_until(h, typed, "k"), HasSubstr("k"));

    // The paste must also finish and succeed, so the keystroke did not get ahead at its cost.
    ASSERT_EQ(paste.wait_for(60s), std::future_status::ready);
    const auto answer = paste.get();
    EXPECT_TRUE(answer.ok) << answer.failure;
}

}  // namespace
