#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "ssh/ssh_connection.hpp"
#include "ssh_support.hpp"
#include "support/harness.hpp"
#include "support/sshd_fixture.hpp"
#include "support/terminal_input_tests.hpp"
#include "support/wait.hpp"

namespace {

using testing::HasSubstr;
using namespace sshtest;
using bridge::Json;
using testsupport::Harness;

// Opens a connection to the fixture and puts it in a new place, as connect_ssh does; its id.
std::string add_connection(Harness& h, const testsupport::Sshd& sshd) {
    auto connection = ssh::SshConnection::connect(password_config(sshd));
    EXPECT_TRUE(connection.ok()) << (connection.ok() ? "" : connection.error().message());
    if (!connection.ok()) return "none";
    auto list = h.state().ssh_connections.lock();
    (*list)->push_back(std::move(connection).value());
    return std::to_string((*list)->size() - 1);
}

// Runs a command through the bridge and waits for its marker in read_ssh_output's answers.
std::string run_remote(Harness& h, const std::string& id, const std::string& marker) {
    const auto sent =
        h.call("send_ssh_command", {{"connectionId", id}, {"command", "echo " + marker + "-$((1+1))\n"}});
    EXPECT_TRUE(sent.ok) << sent.failure;
    std::string text;
    testsupport::wait_until(
        [&] {
            const auto read = h.call("read_ssh_output", {{"connectionId", id}});
            EXPECT_TRUE(read.ok) << read.failure;
            if (!read.ok) return true;
            text += read.value.get<std::string>();
            return text.find(marker + "-2") != std::string::npos;
        },
        std::chrono::seconds(10));
    return text;
}

const char* const id_commands[] = {"send_ssh_command", "read_ssh_output", "resize_ssh_pty"};

Json id_args(const std::string& command, const std::string& id) {
    Json args = {{"connectionId", id}};
    if (command == "send_ssh_command") args["command"] = "";
    if (command == "resize_ssh_pty") {
        args["cols"] = 80;
        args["rows"] = 24;
    }
    return args;
}

TEST(TerminalCommands, IdTextIsCheckedBeforeAnyLock) {
    Harness h;
    // A poisoned list shows which answers come before its lock is taken.
    try {
        auto guard = h.state().ssh_connections.lock();
        throw std::runtime_error("a task failed while holding the list");
    } catch (const std::runtime_error&) {
    }
    const char* const invalid[] = {"",
                                   " 1",
                                   "1 ",
                                   "-1",
                                   "+",
                                   "++1",
                                   "local_0",
                                   "0x1",
                                   "1.0",
                                   "١",
                                   "18446744073709551616",
                                   "99999999999999999999"};
    const char* const valid[] = {"0", "+3", "007", "18446744073709551615"};
    for (const char* command : id_commands) {
        for (const char* id : invalid) {
            SCOPED_TRACE(std::string(command) + " [" + id + "]");
            EXPECT_EQ(h.fails(command, id_args(command, id)), "Invalid connection ID");
        }
        for (const char* id : valid) {
            SCOPED_TRACE(std::string(command) + " [" + id + "]");
            EXPECT_EQ(h.fails(command, id_args(command, id)), "poisoned lock: another task failed inside");
        }
    }
    EXPECT_EQ(h.fails("close_ssh_connection", {{"connectionId", 0}}),
              "poisoned lock: another task failed inside");
}

TEST(TerminalCommands, EmptiedPlacesKeepEveryOtherId) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    for (const char* command : id_commands) {
        EXPECT_EQ(h.fails(command, id_args(command, "0")), "Connection not found");
    }
    ASSERT_EQ(add_connection(h, *sshd), "0");
    ASSERT_EQ(add_connection(h, *sshd), "1");
    ASSERT_EQ(add_connection(h, *sshd), "2");

    EXPECT_TRUE(h.ok("close_ssh_connection", {{"connectionId", 1}}).is_null());
    for (const char* command : id_commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(h.fails(command, id_args(command, "1")), "Connection not found");
        EXPECT_EQ(h.fails(command, id_args(command, "001")), "Connection not found");
    }
    EXPECT_TRUE(h.ok("close_ssh_connection", {{"connectionId", 1}}).is_null());
    EXPECT_TRUE(h.ok("close_ssh_connection", {{"connectionId", 99}}).is_null());
    EXPECT_EQ(h.fails("close_ssh_connection", {{"connectionId", "2"}})
                  .rfind("invalid args `connectionId` for command "
                         "`close_ssh_connection`: ",
                         0),
              0u);

    // An empty block is written as nothing, and answered.
    EXPECT_TRUE(h.ok("send_ssh_command", {{"connectionId", "0"}, {"command", ""}}).is_null());
    EXPECT_THAT(run_remote(h, "0", "first"), HasSubstr("first-2"));
    EXPECT_THAT(run_remote(h, "+2", "third"), HasSubstr("third-2"));
    EXPECT_TRUE(h.ok("resize_ssh_pty", {{"connectionId", "002"}, {"cols", 0}, {"rows", 0}}).is_null());
    EXPECT_EQ(h.state().ssh_connections.lock().value()->size(), 3u);
}

// The remote shell reads no input, so the SSH window holds the blocks back once it is full: a
// send answers only when its bytes are in the channel, and every one answers when the session ends.
TEST(TerminalCommands, SendsAnswerOnceWrittenAndAllAnswerWhenTheSessionEnds) {
    TAVRO_REQUIRE_SSHD(sshd);
    struct Case {
        const char* name;
        bool close;  // the page closes the connection; otherwise the shell is killed
    };
    const Case cases[] = {{"closed by the page", true}, {"remote shell exits", false}};
    // The end reaches every send in well under a second, also under a sanitizer on a busy machine;
    // a worker that missed the end would sleep until its keepalive, 30 s on.
    constexpr auto end_bound = 20s;
    constexpr int count = 16;
    const std::string block(512 * 1024, 'a');  // 8 MiB in all, well over the server's window
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const std::string stuck = add_connection(h, *sshd);
        const std::string other = add_connection(h, *sshd);
        // The shell becomes the sleep, so killing that one process ends the session.
        const std::string start = "stty raw -echo; echo rea''dy-$$.; exec sleep 1000\n";
        ASSERT_TRUE(h.call("send_ssh_command", {{"connectionId", stuck}, {"command", start}}).ok);
        std::string ready;
        std::smatch shell_pid;
        const std::regex ready_line("ready-(\\d+)\\.");
        ASSERT_TRUE(testsupport::wait_until([&] {
            ready += h.ok("read_ssh_output", {{"connectionId", stuck}}).get<std::string>();
            return std::regex_search(ready, shell_pid, ready_line);
        }));
        const std::string pid = shell_pid.str(1);

        std::vector<std::future<bridge::Answer>> answers;
        for (int i = 0; i < count; ++i) {
            answers.push_back(h.start("send_ssh_command", {{"connectionId", stuck}, {"command", block}}));
        }
        ASSERT_EQ(answers.front().wait_for(10s), std::future_status::ready);
        EXPECT_NE(answers.back().wait_for(500ms), std::future_status::ready)
            << "answered before its bytes could reach the channel";
        // The lane does not wait for the stuck writer.
        EXPECT_THAT(run_remote(h, other, "free"), HasSubstr("free-2"));

        // The session ends when the test says, never while the checks above still run.
        if (c.close) {
            // It waits for the worker's end.
            const auto closed =
                h.call("close_ssh_connection", {{"connectionId", std::stoull(stuck)}}, end_bound);
            EXPECT_TRUE(closed.ok && closed.value.is_null()) << closed.failure;
        } else {
            EXPECT_TRUE(
                h.ok("send_ssh_command", {{"connectionId", other}, {"command", "kill -9 " + pid + "\n"}})
                    .is_null());
        }
        // Written blocks come first, in order; every later one is told it was not sent. A block whose
        // arguments were still being read when the page closed the connection reaches the lookup
        // after it: that one, and each behind it, is told the connection is gone.
        int written = 0;
        bool gone = false;
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE("block " + std::to_string(i));
            ASSERT_EQ(answers[i].wait_for(end_bound), std::future_status::ready);
            const auto answer = answers[i].get();
            if (answer.ok && answer.value.is_null() && written == i) {
                ++written;
                continue;
            }
            if (c.close && answer.failure == "Connection not found") {
                gone = true;
                continue;
            }
            EXPECT_FALSE(gone) << "a block the lane handed over later was taken by the connection";
            EXPECT_EQ(answer.failure, "Failed to send data: channel closed");
        }
        EXPECT_GE(written, 1);
        EXPECT_LT(written, count);
    }
}

TEST(TerminalCommands, EndedSessionKeepsItsPlace) {
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    const std::string id = add_connection(h, *sshd);
    ASSERT_TRUE(
        h.call("send_ssh_command", {{"connectionId", id}, {"command", "echo bye-$((2+3)); exit\n"}}).ok);
    std::string text;
    std::string ended;
    testsupport::wait_until([&] {
        const auto read = h.call("read_ssh_output", {{"connectionId", id}});
        if (!read.ok) {
            ended = read.failure;
            return true;
        }
        text += read.value.get<std::string>();
        return false;
    });
    EXPECT_THAT(text, HasSubstr("bye-5"));
    EXPECT_EQ(ended, "Session ended");
    EXPECT_EQ(h.fails("read_ssh_output", {{"connectionId", id}}), "Session ended");
    EXPECT_EQ(h.fails("send_ssh_command", {{"connectionId", id}, {"command", "x"}}),
              "Failed to send data: channel closed");
    EXPECT_EQ(h.fails("resize_ssh_pty", {{"connectionId", id}, {"cols", 80}, {"rows", 24}}),
              "Failed to send resize: channel closed");
    EXPECT_TRUE(h.ok("close_ssh_connection", {{"connectionId", 0}}).is_null());
    EXPECT_EQ(h.fails("read_ssh_output", {{"connectionId", id}}), "Connection not found");
}

}  // namespace

namespace sshtest {

// SSH terminals for the input and output cases every kind of terminal shares.
struct SshTerminals {
    std::string id;

    void open(Harness& h) {
        TAVRO_REQUIRE_SSHD(sshd);
        id = add_connection(h, *sshd);
        ASSERT_EQ(id, "0");
    }
    testsupport::Terminal terminal(Harness& h) const {
        return testsupport::Terminal{h, id, "send_ssh_command", "read_ssh_output"};
    }
    std::vector<std::string> id_spellings() const { return {"0", "00", "+0"}; }
};

}  // namespace sshtest

namespace testsupport {
INSTANTIATE_TYPED_TEST_SUITE_P(Ssh, TerminalInput, ::testing::Types<sshtest::SshTerminals>);
}  // namespace testsupport
