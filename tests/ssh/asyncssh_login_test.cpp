// Logins against a server that is not OpenSSH: AsyncSSH sends its extension info (and with it the
// RSA signature algorithms it takes) right after the key exchange, and asks the keyboard-interactive
// questions each test sets. Its log shows what reached it. Most cases call the login that terminals
// and SFTP sessions share directly: a terminal's connect also waits at most 3 s for the shell's
// first output, which a busy machine can push past with a server written in Python.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ssh/ssh_login.hpp"
#include "ssh_support.hpp"
#include "support/asyncssh_fixture.hpp"
#include "support/fixture_tools.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using bridge::Json;
using testing::HasSubstr;
using testing::Not;
using testsupport::AsyncSshd;
using testsupport::count_of;
using testsupport::Harness;

constexpr const char* password = "Tavro-kbd-pw-1";

ssh::SshConfig config_for(std::uint16_t port, const std::string& user, ssh::SshAuth auth) {
    return ssh::SshConfig{"127.0.0.1", user, std::move(auth), port};
}

ssh::SshAuth key_auth(const AsyncSshd& server) {
    return ssh::SshAuth{ssh::SshAuth::Key{ssh::SecretText(server.rsa_key()), std::nullopt}};
}

ssh::SshAuth password_auth() {
    return ssh::SshAuth{ssh::SshAuth::Password{ssh::SecretText(password)}};
}

// The text the page would show for a failed login.
std::string failure_of(ssh::SshConfig config) {
    auto login = ssh::log_in(std::move(config));
    return login.ok() ? "logged in" : login.error().chain_text();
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

// The server's signature algorithms arrive a moment after the key exchange: one login proves
// nothing, so it logs in many times in a row, and each time the server saw the key offered.
TEST(AsyncSshLogin, RsaKeyLogsInEveryTime) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    server->set_account("rsa", {{"publickey"}, std::nullopt, {}});
    const testsupport::TempDataHome home;
    constexpr int logins = 20;
    for (int i = 0; i < logins; ++i) {
        SCOPED_TRACE("login " + std::to_string(i + 1));
        EXPECT_EQ(failure_of(config_for(server->port(), "rsa", key_auth(*server))), "logged in");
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
    const testsupport::TempDataHome home;
    EXPECT_EQ(
        failure_of(config_for(server->sha1_rsa_port(), "rsa-sha1", key_auth(*server))),
        "Public key authentication failed\n\nCaused by:\n    The key algorithm 'ssh-rsa' is not allowed "
        "to be used by PUBLICKEY_ACCEPTED_TYPES configuration option");
    ASSERT_TRUE(server->wait_closed("rsa-sha1", 1));
    EXPECT_THAT(server->log(), Not(HasSubstr("public key offered by rsa-sha1")));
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
        // A code's word in the user's or the host's name does not make the question a code's.
        {"named-host",
         {{"keyboard-interactive"},
          std::nullopt,
          {{{{"(alice@code-server) Password: ", false}}, {password}}}},
         {answered}},
        {"named-user",
         {{"keyboard-interactive"}, std::nullopt, {{{{"Password for pin@gw: ", false}}, {password}}}},
         {answered}},
    };
    const testsupport::TempDataHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        server->set_account(c.user, c.account);
        EXPECT_EQ(failure_of(config_for(server->port(), c.user, password_auth())), "logged in");
        ASSERT_TRUE(server->wait_closed(c.user, 1));
        EXPECT_EQ(answers_of(server->log(), c.user), c.answers);
    }
    // The refused password method got the password itself first.
    EXPECT_THAT(server->log(),
                HasSubstr("password from password-refused: \"" + std::string(password) + "\""));
}

// The same through a terminal, as the page opens it: the server's shell greets its user.
TEST(AsyncSshLogin, TerminalLogsInByKeyboardInteractive) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    server->set_account("kbd-terminal",
                        {{"keyboard-interactive"}, std::nullopt, {{{{"Password: ", false}}, {password}}}});
    Harness h;
    h.login_new_user();
    const auto session = testsupport::save_asyncssh_session(
        h, *server, "kbd-terminal", {{"authType", "password"}, {"password", password}});
    const auto answer = h.call("connect_ssh", {{"sessionId", session}});
    ASSERT_TRUE(answer.ok) << answer.failure;
    const std::string id = answer.value.get<std::string>();
    const std::string greeting = "asyncssh shell for kbd-terminal";
    EXPECT_THAT(sshtest::read_output_until(h, id, greeting), HasSubstr(greeting));
    EXPECT_TRUE(h.ok("send_ssh_command", {{"connectionId", id}, {"command", "ping\n"}}).is_null());
    EXPECT_THAT(sshtest::read_output_until(h, id, "you said: ping"), HasSubstr("you said: ping"));
}

// A server may send the shell's first words before its answer to the shell request, which a client
// reads while it waits for that answer: they are the terminal's first output all the same, and a
// shell that ends at once (a nologin message) ends the session once they are read.
TEST(AsyncSshLogin, WordsBeforeTheShellsReplyAreTheFirstOutput) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    for (const bool ends : {false, true}) {
        const std::string user = ends ? "greets-and-ends" : "greets-first";
        SCOPED_TRACE(user);
        server->set_account(user, {{"password"}, password, {}, ends});
        auto connection =
            ssh::SshConnection::connect(config_for(server->early_greeting_port(), user, password_auth()));
        ASSERT_TRUE(connection) << connection.error().chain_text();
        const std::string greeting = "asyncssh early shell for " + user;
        EXPECT_THAT(sshtest::read_until_text(**connection, greeting).text, HasSubstr(greeting));
        if (ends) {
            EXPECT_TRUE(sshtest::read_until(**connection, [](const std::string&) { return false; }).ended);
        } else {
            ASSERT_TRUE((*connection)->write("ping\n"));
            EXPECT_THAT(sshtest::read_until_text(**connection, "you said: ping").text,
                        HasSubstr("you said: ping"));
        }
    }
}

// A question is a code's when it names one, whatever else it says; the words of a user@host part
// name nothing. Only a question that names no code is the password's.
TEST(AsyncSshLogin, QuestionsNamingACodeAreCodes) {
    const struct {
        const char* prompt;
        bool code;
    } cases[] = {
        {"Password: ", false},
        {"Mot de passe : ", false},
        {"Enter passphrase for key: ", false},
        {"(alice@code-server) Password: ", false},
        {"Password for pin@gw: ", false},
        {"Password (opinion, barcode): ", false},  // words, not parts of words
        {"One-time password (OATH) for `alice': ", true},
        {"OTP password: ", true},
        {"YubiKey for `alice': ", true},
        {"One time password: ", true},
        {"Verification code: ", true},
        {"Enter PASSCODE: ", true},
        {"PIN: ", true},
        {"Token: ", true},
        {"Response: ", true},
        {"Second factor password: ", true},
        {"TOTP: ", true},
        {"Password or code (alice@host): ", true},
        {"Password for token-gateway: ", true},  // a name outside a user@host part counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        EXPECT_EQ(ssh::asks_for_code(c.prompt), c.code);
    }
}

// Any other question fails the login as a refused password does, and the password is never its
// answer: the server's record of what it received shows it.
TEST(AsyncSshLogin, OtherQuestionsNeverGetThePassword) {
    TAVRO_REQUIRE_ASYNCSSH(server);
    const std::string pw = password;
    const std::string answered = "[\"" + pw + "\"]";
    const struct {
        const char* user;
        std::vector<AsyncSshd::Round> rounds;
        std::vector<std::string> answers;  // what the server may have received
    } cases[] = {
        {"one-time-code", {{{{"Verification code: ", false}}, {"123456"}}}, {}},
        // pam_oath's words: a code's question, although it says "password".
        {"oath", {{{{"One-time password (OATH) for `oath': ", false}}, {"123456"}}}, {}},
        {"echoed", {{{{"Password: ", true}}, {pw}}}, {}},
        {"two-questions", {{{{"Password: ", false}, {"Verification code: ", false}}, {pw, "123456"}}}, {}},
        // Once the password was taken, a further question is another factor, or a new password.
        {"code-after-password",
         {{{{"Password: ", false}}, {pw}}, {{{"Verification code: ", false}}, {"123456"}}},
         {answered}},
        {"asked-again",
         {{{{"Password: ", false}}, {pw}}, {{{"New password: ", false}}, {"other"}}},
         {answered}},
    };
    const testsupport::TempDataHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        server->set_account(c.user, {{"keyboard-interactive"}, std::nullopt, c.rounds});
        EXPECT_EQ(failure_of(config_for(server->port(), c.user, password_auth())),
                  "Password authentication failed");
        ASSERT_TRUE(server->wait_closed(c.user, 1));
        const std::string log = server->log();
        EXPECT_THAT(log, HasSubstr("questions to " + std::string(c.user) + ": "));
        EXPECT_EQ(answers_of(log, c.user), c.answers);
    }
}

}  // namespace
