// A terminal that the server floods with output, read through the commands as the page reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/asyncssh_fixture.hpp"
#include "support/fixture_tools.hpp"
#include "support/harness.hpp"
#include "support/wait.hpp"

namespace {

using testsupport::AsyncSshd;
using testsupport::count_of;
using testsupport::Harness;

// The line the server's "flood N" repeats; the terminal turns its "\n" into "\r\n".
constexpr const char* flood_line =
    "flood of lines 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789\r\r\n";

// Servers start a new key exchange every so many bytes or seconds, in the middle of whatever they
// are sending: a flood across several of them arrives whole, in order, and the session goes on.
TEST(TerminalFlood, ArrivesWholeAcrossKeyExchanges) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    constexpr std::uint64_t rekey_every = 1 << 20;
    constexpr std::size_t lines = 60000;  // 5.5 MB: five key exchanges
    const std::string password = "flood-pw";
    testsupport::AsyncSshd::Account account{{"password"}, password, {}};
    account.rekey_every = rekey_every;
    server->set_account("flood", account);
    Harness h;
    h.login_new_user();
    const auto session = testsupport::save_asyncssh_session(
        h, *server, "flood", {{"authType", "password"}, {"password", password}});
    const auto connected = h.call("connect_ssh", {{"sessionId", session}});
    ASSERT_TRUE(connected.ok) << connected.failure;
    const std::string id = connected.value.get<std::string>();
    const std::size_t exchanges_before = count_of(server->log(), "Beginning key exchange");

    const std::size_t size = lines * (std::string(flood_line).size() - 1);
    const std::string end = "\r\r\nflood of " + std::to_string(size) + " bytes done\r\r\n";
    ASSERT_TRUE(h.call("send_ssh_command",
                       {{"connectionId", id}, {"command", "flood " + std::to_string(size) + "\n"}})
                    .ok);
    std::string text;
    std::string failure;
    testsupport::wait_until(
        [&] {
            const auto read = h.call("read_ssh_output", {{"connectionId", id}});
            if (!read.ok) {
                failure = read.failure;
                return true;
            }
            text += read.value.get<std::string>();
            return text.ends_with(end);
        },
        std::chrono::seconds(60));
    ASSERT_EQ(failure, "") << "after " << text.size() << " bytes";
    ASSERT_TRUE(text.ends_with(end)) << "after " << text.size() << " bytes";

    const std::size_t first = text.find(flood_line);
    ASSERT_NE(first, std::string::npos);
    std::string expected;
    for (std::size_t i = 0; i < lines; ++i) expected += flood_line;
    // Compared by size first: a mismatch of megabytes is no message to print.
    const std::string got = text.substr(first, text.size() - end.size() - first);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_GE(count_of(server->log(), "Beginning key exchange") - exchanges_before, size / rekey_every);

    EXPECT_TRUE(h.ok("send_ssh_command", {{"connectionId", id}, {"command", "still there\n"}}).is_null());
    std::string after;
    testsupport::wait_until([&] {
        after += h.ok("read_ssh_output", {{"connectionId", id}}).get<std::string>();
        return after.find("you said: still there") != std::string::npos;
    });
    EXPECT_THAT(after, testing::HasSubstr("you said: still there"));
}

}  // namespace
