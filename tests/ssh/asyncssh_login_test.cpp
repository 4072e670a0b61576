// Logins against a server that is not OpenSSH: AsyncSSH sends its extension info (and with it the
// RSA signature algorithms it takes) right after the key exchange, and asks the keyboard-interactive
// questions each test sets. Its log shows what reached it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ssh_support.hpp"
#include "support/asyncssh_fixture.hpp"
#include "support/fixture_tools.hpp"
#include "support/harness.hpp"

namespace {

using bridge::Json;
using testsupport::AsyncSshd;
using testsupport::count_of;
using testsupport::Harness;

constexpr const char* password = "Tavro-kbd-pw-1";

Json password_auth() {
    return {{"authType", "password"}, {"password", password}};
}

// Every answer line the server logged for `user`, as the JSON list it received.
std::vector<std::string> answers_of(const std::string& log, const std::string& user) {
    std::vector<std::string> found;
    const std::regex line("answers from " + user + ": (.*)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1]);
    }
    return found;
}

// Connects the saved session, checks that the server's shell greets its user and closes again.
void connect_and_close(Harness& h, std::int64_t session, const std::string& user) {
    const auto answer = h.call("connect_ssh", {{"sessionId", session}});
    ASSERT_TRUE(answer.ok) << answer.failure;
    const std::string id = answer.value.get<std::string>();
    const std::string greeting = "asyncssh shell for " + user;
    EXPECT_NE(sshtest::read_output_until(h, id, greeting).find(greeting), std::string::npos);
    EXPECT_TRUE(h.ok("close_ssh_connection", {{"connectionId", std::stoll(id)}}).is_null());
}

// The server's signature algorithms arrive a moment after the key exchange: one login proves
// nothing, so it logs in many times in a row, and each time the server saw the key offered.
TEST(AsyncSshLogin, RsaKeyLogsInEveryTime) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    server->set_account("rsa", {{"publickey"}, std::nullopt, {}});
    Harness h;
    h.login_new_user();
    const auto session = testsupport::save_asyncssh_session(
        h, *server, "rsa", {{"authType", "key"}, {"key", server->rsa_key()}});
    constexpr int logins = 20;
    for (int i = 0; i < logins; ++i) {
        SCOPED_TRACE("login " + std::to_string(i + 1));
        connect_and_close(h, session, "rsa");
    }
    ASSERT_TRUE(server->wait_closed("rsa", logins));
    const std::string log = server->log();
    EXPECT_EQ(count_of(log, "Auth for user rsa succeeded"), static_cast<std::size_t>(logins)) << log;
    EXPECT_GE(count_of(log, "public key offered by rsa: "), static_cast<std::size_t>(logins));
    EXPECT_EQ(count_of(log, "Verifying request with ssh-rsa key"), 0u);
}

// A server that verifies RSA signatures by SHA-1 alone: libssh refuses to sign so, without offering
// the key, and says why.
TEST(AsyncSshLogin, RsaKeyLibsshWillNotOfferSaysWhy) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    server->set_account("rsa-sha1", {{"publickey"}, std::nullopt, {}});
    Harness h;
    h.login_new_user();
    const auto session = testsupport::save_asyncssh_session(
        h, *server, "rsa-sha1", {{"authType", "key"}, {"key", server->rsa_key()}}, server->sha1_rsa_port());
    EXPECT_EQ(
        h.fails("connect_ssh", {{"sessionId", session}}),
        "Public key authentication failed\n\nCaused by:\n    The key algorithm 'ssh-rsa' is not allowed "
        "to be used by PUBLICKEY_ACCEPTED_TYPES configuration option");
    ASSERT_TRUE(server->wait_closed("rsa-sha1", 1));
    EXPECT_EQ(server->log().find("public key offered by rsa-sha1"), std::string::npos);
}

// A password session answers the one hidden question that stands for the password, also where the
// server takes it by keyboard-interactive alone or refuses the password method itself.
TEST(AsyncSshLogin, PasswordGoesByKeyboardInteractive) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    const AsyncSshd::Round password_round{{{"Password: ", false}}, {password}};
    const std::string answered = "[\"" + std::string(password) + "\"]";
    const struct {
        const char* user;
        AsyncSshd::Account account;
        std::vector<std::string> answers;  // what the server received
    } cases[] = {
        {"kbd-only", {{"keyboard-interactive"}, std::nullopt, {password_round}}, {answered}},
        {"password-refused",
         {{"password", "keyboard-interactive"}, std::nullopt, {password_round}},
         {answered}},
        // OpenSSH with PAM ends with a round without questions.
        {"empty-last-round",
         {{"keyboard-interactive"}, std::nullopt, {password_round, {{}, {}}}},
         {answered, "[]"}},
    };
    Harness h;
    h.login_new_user();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        server->set_account(c.user, c.account);
        connect_and_close(h, testsupport::save_asyncssh_session(h, *server, c.user, password_auth()), c.user);
        ASSERT_TRUE(server->wait_closed(c.user, 1));
        EXPECT_EQ(answers_of(server->log(), c.user), c.answers);
    }
    // The refused password method got the password itself first.
    EXPECT_NE(
        server->log().find("password from password-refused: " + answered.substr(1, answered.size() - 2)),
        std::string::npos);
}

// Any other question fails the login as a refused password does, and the password is never its
// answer: the server's record of what it received shows it.
TEST(AsyncSshLogin, OtherQuestionsNeverGetThePassword) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    const std::string pw = password;
    const struct {
        const char* user;
        std::vector<AsyncSshd::Round> rounds;
        std::vector<std::string> answers;  // what the server may have received
    } cases[] = {
        {"one-time-code", {{{{"Verification code: ", false}}, {"123456"}}}, {}},
        {"echoed", {{{{"Password: ", true}}, {pw}}}, {}},
        {"two-questions", {{{{"Password: ", false}, {"Verification code: ", false}}, {pw, "123456"}}}, {}},
        // Once the password was taken, a further question is another factor, or a new password.
        {"code-after-password",
         {{{{"Password: ", false}}, {pw}}, {{{"Verification code: ", false}}, {"123456"}}},
         {"[\"" + pw + "\"]"}},
        {"asked-again",
         {{{{"Password: ", false}}, {pw}}, {{{"New password: ", false}}, {"other"}}},
         {"[\"" + pw + "\"]"}},
    };
    Harness h;
    h.login_new_user();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        server->set_account(c.user, {{"keyboard-interactive"}, std::nullopt, c.rounds});
        const auto session = testsupport::save_asyncssh_session(h, *server, c.user, password_auth());
        EXPECT_EQ(h.fails("connect_ssh", {{"sessionId", session}}), "Password authentication failed");
        ASSERT_TRUE(server->wait_closed(c.user, 1));
        const std::string log = server->log();
        EXPECT_NE(log.find("questions to " + std::string(c.user) + ": "), std::string::npos) << log;
        EXPECT_EQ(answers_of(log, c.user), c.answers);
    }
}

}  // namespace
