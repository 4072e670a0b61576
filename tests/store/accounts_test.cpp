/*
 * Runs the account commands through a Harness, by name and JSON arguments as a caller would send
 * them, and compares the answers and failure texts exactly. Around those calls the tests reach
 * past the commands: exec_sql plants or damages rows, and h.state() gives direct access to the
 * locked database and the locked current user. A guard taken that way has to be released before
 * the next command that needs the same lock, hence the small scopes and lambdas. The later tests
 * follow the data key, which depends on the password, through password changes that succeed and
 * that fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>

#include "store_support.hpp"
#include "support/harness.hpp"

namespace {

using bridge::Json;
using storetest::exec_sql;
using testing::HasSubstr;
using testing::Not;
using testsupport::Harness;

// These texts are compared whole with what the commands answer, so a changed accent or word in a
// command's message fails the table below.
constexpr const char* short_name = "Le nom d'utilisateur doit contenir au moins 3 caractères";
constexpr const char* short_password = "Le mot de passe doit contenir au moins 8 caractères";
constexpr const char* unsupported = "Format de mot de passe non supporté";
constexpr const char* created = "Utilisateur créé avec succès";
// A well-formed argon2id string for rows whose algorithm column says otherwise.
constexpr const char* argon2_hash =
    "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$K13EBUiG7JV+9ZxztmHFTdb7J0WQsnj2V8bZaqyPptE";

// One row of the table: a command, its arguments and the outcome expected. The pointers refer to
// string literals or other constants that outlive the loop.
struct Step {
    const char* what;
    const char* command;
    Json args;
    const char* failure;  // null: the call succeeds
};

// One harness walks the whole table in order, so rows can rely on the rows above them.
TEST(Accounts, AnswerEachCaseWithItsText) {
    Harness h;
    // Both rows are written by SQL because register stores argon2id as the algorithm. The hash
    // itself is well formed, so the refusal these two logins expect has to come from the
    // hash_algorithm column, once with another name in it and once with NULL.
    exec_sql(h, std::string(
                    "INSERT INTO users (username, password_hash, salt, hash_algorithm) VALUES ('legacy', '") +
                    argon2_hash + "', '', 'pbkdf2')");
    exec_sql(h,
             std::string(
                 "INSERT INTO users (username, password_hash, salt, hash_algorithm) VALUES ('nullalgo', '") +
                 argon2_hash + "', '', NULL)");
    // The order carries state. Until "Alice logs in" nobody is logged in, so the rows expecting
    // "Not logged in" must stay above it or below "logout". The "taken name" row needs alice to
    // exist, and "Alice" and "ALICE" show that names are matched by case: the first registers
    // beside alice, the second is unknown. Lengths count characters, not bytes: "éé" is 2
    // characters in 4 bytes and is refused, while "été" is 3 in 5 bytes and passes.
    const Step steps[] = {
        {"short name and short password: the name first",
         "register",
         {{"username", "ab"}, {"password", "short"}},
         short_name},
        {"name of 2 characters in 4 bytes",
         "register",
         {{"username", "éé"}, {"password", "password123"}},
         short_name},
        {"password of 7 characters",
         "register",
         {{"username", "bob"}, {"password", "1234567"}},
         short_password},
        {"password of 7 characters in 14 bytes",
         "register",
         {{"username", "bob"}, {"password", "ééééééé"}},
         short_password},
        // Such a name would be stored and then fail every read of its row, so no login could find it:
        // the bridge refuses text that is not UTF-8 before any handler sees it.
        {"name with a byte that is never UTF-8",
         "register",
         {{"username", "bob\xff"}, {"password", "password123"}},
         bridge::invalid_call_text},
        {"name with an encoded lone surrogate",
         "register",
         {{"username", "bob\xed\xa0\x80"}, {"password", "password123"}},
         bridge::invalid_call_text},
        {"name cut inside a character",
         "register",
         {{"username", "bob\xc3"}, {"password", "1"}},
         bridge::invalid_call_text},
        {"no row was written for them, not even with the bytes replaced",
         "login",
         {{"username", "bob\uFFFD"}, {"password", "password123"}},
         "Utilisateur non trouvé"},
        {"3 characters is enough", "register", {{"username", "été"}, {"password", "motdepasse"}}, nullptr},
        {"alice", "register", {{"username", "alice"}, {"password", "password123"}}, nullptr},
        {"taken name",
         "register",
         {{"username", "alice"}, {"password", "password123"}},
         "UNIQUE constraint failed: users.username"},
        {"Alice beside alice", "register", {{"username", "Alice"}, {"password", "password456"}}, nullptr},
        {"unknown user",
         "login",
         {{"username", "ALICE"}, {"password", "password123"}},
         "Utilisateur non trouvé"},
        {"wrong password",
         "login",
         {{"username", "alice"}, {"password", "password124"}},
         "Mot de passe incorrect"},
        {"pbkdf2 row", "login", {{"username", "legacy"}, {"password", "password"}}, unsupported},
        {"NULL hash_algorithm row",
         "login",
         {{"username", "nullalgo"}, {"password", "password"}},
         unsupported},
        {"a failed login leaves nobody logged in", "get_folders", Json::object(), "Not logged in"},
        {"new password too short, logged out",
         "update_password",
         {{"currentPassword", "whatever"}, {"newPassword", "1234567"}},
         short_password},
        {"change password, logged out",
         "update_password",
         {{"currentPassword", "whatever"}, {"newPassword", "12345678"}},
         "Not logged in"},
        {"rename, logged out", "update_username", {{"newUsername", "carol"}}, "Not logged in"},
        {"Alice logs in", "login", {{"username", "Alice"}, {"password", "password456"}}, nullptr},
        {"a failed login keeps the login held",
         "login",
         {{"username", "alice"}, {"password", "nope nope"}},
         "Mot de passe incorrect"},
        {"still logged in", "get_folders", Json::object(), nullptr},
        {"rename to a taken name",
         "update_username",
         {{"newUsername", "alice"}},
         "UNIQUE constraint failed: users.username"},
        {"rename to 2 characters", "update_username", {{"newUsername", "ab"}}, short_name},
        {"rename to a name that is not UTF-8",
         "update_username",
         {{"newUsername", "carol\xff"}},
         bridge::invalid_call_text},
        {"the held login still reads its row", "get_folders", Json::object(), nullptr},
        {"wrong current password",
         "update_password",
         {{"currentPassword", "password123"}, {"newPassword", "12345678"}},
         "Mot de passe actuel incorrect"},
        {"logout", "logout", Json::object(), nullptr},
        {"logged out again", "get_sessions", Json::object(), "Not logged in"},
        {"logout twice", "logout", Json::object(), nullptr},
    };
    // Two pairs of rows fix the order of checks inside a command. A logged-out update_password
    // with a 7-character new password answers the length text, and with 8 characters it answers
    // "Not logged in", so length is checked first. The "wrong current password" row sends alice's
    // password while Alice is logged in, so a command that looked up the wrong row would be
    // caught.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const auto a = h.call(s.command, s.args);
        if (s.failure == nullptr) {
            EXPECT_TRUE(a.ok) << a.failure;
            // The comparison goes through string_view because two const char pointers would
            // compare by address. Of the commands that succeed here, register is the one whose
            // answer text is checked; the others need only succeed.
            if (std::string_view(s.command) == "register") {
                EXPECT_EQ(a.value, created);
            }
        } else {
            // An unexpected success has no failure text to show, so the value it answered is
            // printed instead.
            EXPECT_FALSE(a.ok) << a.value.dump();
            EXPECT_EQ(a.failure, s.failure);
        }
    }
}

TEST(Accounts, LoginAnswersTheRecordAsLoaded) {
    Harness h;
    h.ok("register", {{"username", "alice"}, {"password", "password123"}});
    // The record is read before the login time is written, so a first login answers null for
    // last_login although the login itself is being recorded.
    const Json first = h.ok("login", {{"username", "alice"}, {"password", "password123"}});
    std::vector<std::string> keys;
    for (auto& [k, v] : first.items()) keys.push_back(k);
    // The expected list is not alphabetical, so this fixes the order of the keys as well as the
    // set. It also proves that neither the password hash nor the salt is sent to the caller.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "username", "hash_algorithm", "created_at", "last_login"}));
    EXPECT_EQ(first["username"], "alice");
    EXPECT_EQ(first["hash_algorithm"], "argon2id");
    EXPECT_TRUE(first["last_login"].is_null());
    // regex_match must cover the whole string, so a fraction of a second or a numeric offset in
    // place of Z would fail.
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    EXPECT_TRUE(std::regex_match(first["created_at"].get<std::string>(), rfc3339)) << first["created_at"];

    // The second login answers the time the first one recorded.
    exec_sql(h, "UPDATE users SET last_login = '2026-01-02 03:04:05' WHERE username = 'alice'");
    const Json second = h.ok("login", {{"username", "alice"}, {"password", "password123"}});
    // The column holds the time with a space and no zone; the answer has T and Z, so the stored
    // time is read as UTC.
    EXPECT_EQ(second["last_login"], "2026-01-02T03:04:05Z");
    // The second login overwrote the planted time with the current one, and this third login is
    // what makes that visible.
    const Json third = h.ok("login", {{"username", "alice"}, {"password", "password123"}});
    EXPECT_TRUE(std::regex_match(third["last_login"].get<std::string>(), rfc3339)) << third["last_login"];
    EXPECT_NE(third["last_login"], second["last_login"]);

    // The stored row: a PHC string, an empty salt, argon2id.
    auto db = h.state().db.lock();
    // The guard lives until the end of the test, so this direct read comes after the last command.
    // The lookup gives a result holding an optional: value() unwraps the first, and has_value() is
    // asserted before the row is used.
    const auto row = (*db)->get_user("alice").value();
    ASSERT_TRUE(row.has_value());
    // The length follows from fixed settings: 31 characters up to the salt, 22 for a 16-byte salt,
    // one '$', and 43 for a 32-byte hash, which makes 97.
    EXPECT_EQ(row->password_hash.size(), 97u);
    EXPECT_EQ(row->salt, "");
    EXPECT_EQ(row->hash_algorithm, "argon2id");
}

TEST(Accounts, UpdateUsernameAnswersTheReloadedRecord) {
    Harness h;
    const Json before = h.login_new_user("alice", "password123");
    // Reloaded from the row, so last_login is now the login just recorded.
    const Json same = h.ok("update_username", {{"newUsername", "alice"}});
    // Renaming to the name already held must succeed, since the row does not clash with itself
    // under the UNIQUE constraint.
    EXPECT_EQ(same["username"], "alice");
    EXPECT_EQ(same["created_at"], before["created_at"]);
    EXPECT_TRUE(same["last_login"].is_string());
    const Json renamed = h.ok("update_username", {{"newUsername", "été"}});
    EXPECT_EQ(renamed["username"], "été");
    // The id stays the same, so a rename updates the row in place and whatever refers to the user
    // by id stays attached.
    EXPECT_EQ(renamed["id"], before["id"]);
    EXPECT_FALSE(renamed.contains("password_hash"));
    EXPECT_FALSE(renamed.contains("salt"));
    h.ok("logout");
    EXPECT_EQ(h.fails("login", {{"username", "alice"}, {"password", "password123"}}),
              "Utilisateur non trouvé");
    // The old password still works under the new name, because neither the stored hash nor the
    // data key depends on the username.
    h.ok("login", {{"username", "été"}, {"password", "password123"}});
}

std::string file_bytes(const std::filesystem::path& p) {
    // Binary mode keeps the bytes as they are on disk, which matters when searching for raw key
    // bytes. A file that cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The data key is derived from the password and the salt in the stored hash, so a new password
// means a new key. Secrets sealed under the old key must then be sealed again, or they could no
// longer be opened.
TEST(Accounts, PasswordChangeKeepsEverySecretReadable) {
    Harness h;
    h.login_new_user("alice", "password123");
    const Json id = h.ok("save_session", storetest::session_args("web", {{"password", "pw-Zanzibar"},
                                                                         {"key", "KEY-Quagga"},
                                                                         {"passphrase", "phrase-Okapi"}}));
    const Json bare = h.ok("save_session", storetest::session_args("bare"));
    const Json expected = {
        {"password", "pw-Zanzibar"}, {"private_key", "KEY-Quagga"}, {"passphrase", "phrase-Okapi"}};
    const Json none = {{"password", nullptr}, {"private_key", nullptr}, {"passphrase", nullptr}};
    // Copies the key of the logged-in user while holding the lock, then releases it on return so
    // the commands that follow can take it. The copy is needed because the password change
    // replaces the held key. Somebody must be logged in when this is called.
    const auto held_key = [&h] {
        auto current = h.state().current_user.lock();
        const auto& k = (**current)->data_key.bytes();
        return std::string(k.begin(), k.end());
    };
    const std::string old_key = held_key();

    h.ok("update_password", {{"currentPassword", "password123"}, {"newPassword", "new password!"}});
    // The held login switched to the new key at once.
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", id}}), expected);
    const std::string new_key = held_key();
    EXPECT_NE(new_key, old_key);
    h.ok("logout");
    EXPECT_EQ(h.fails("login", {{"username", "alice"}, {"password", "password123"}}),
              "Mot de passe incorrect");
    // After the switch in memory, a fresh login derives the key again from the new password and
    // the stored hash. Reading the secrets now proves that the stored hash and the resealed
    // secrets belong together.
    h.ok("login", {{"username", "alice"}, {"password", "new password!"}});
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", id}}), expected);
    // A session saved without secrets must come through the resealing with nulls, not with sealed
    // empty strings.
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", bare}}), none);

    // Nothing secret is in the database file in the clear.
    const std::string file = file_bytes(h.home().database_file());
    // The search covers the session secrets, both passwords and the raw bytes of both data keys,
    // so a key written beside the data it protects would be found too.
    for (const std::string& secret :
         {std::string("pw-Zanzibar"), std::string("KEY-Quagga"), std::string("phrase-Okapi"),
          std::string("password123"), std::string("new password!"), old_key, new_key}) {
        EXPECT_THAT(file, Not(HasSubstr(secret)));
    }
}

TEST(Accounts, PasswordChangeThatCannotResealChangesNothing) {
    Harness h;
    h.login_new_user("alice", "password123");
    const Json good = h.ok("save_session", storetest::session_args("good", {{"password", "still here"}}));
    // This row is saved after a good one, so the password change has both a secret it can reseal
    // and one it cannot. Forty bytes are enough to hold a 12-byte nonce and a 16-byte tag, so the
    // failure comes from the cipher and not from the length check.
    const Json damaged = h.ok("save_session", storetest::session_args("damaged", {{"password", "x"}}));
    // Sealed under some other key: it no longer opens with the login's key.
    exec_sql(h, "UPDATE ssh_sessions SET encrypted_password = zeroblob(40) WHERE id = " + damaged.dump());
    std::string hash_before;
    {
        auto db = h.state().db.lock();
        // The hash is copied into a string declared outside the scope, because the guard must be
        // gone before update_password runs.
        hash_before = (*db)->get_user("alice").value()->password_hash;
    }
    EXPECT_EQ(
        h.fails("update_password", {{"currentPassword", "password123"}, {"newPassword", "another one"}}),
        "Decryption failed: aead error");
    {
        auto db = h.state().db.lock();
        EXPECT_EQ((*db)->get_user("alice").value()->password_hash, hash_before);
    }
    // The held login must still have the old key, and the good secret must still be sealed under
    // it. The login below checks the same for the stored hash.
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", good}})["password"], "still here");
    h.ok("logout");
    h.ok("login", {{"username", "alice"}, {"password", "password123"}});
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", good}})["password"], "still here");
}

// A task that failed while holding a lock leaves it poisoned; every command that takes it says so.
TEST(Accounts, PoisonedLocksAnswerTheirText) {
    Harness h;
    h.login_new_user();
    // The throw happens while the guard is alive, so the guard is destroyed during unwinding, and
    // that marks the lock as poisoned. The exception is swallowed here to let the test go on. The
    // parameter is generic because the two locks guard different types.
    const auto poison = [](auto& member) {
        try {
            auto guard = member.lock();
            throw std::runtime_error("failed inside");
        } catch (const std::runtime_error&) {
        }
    };
    poison(h.state().db);
    // The same arguments go to all three commands; the two that list things have no use for
    // newUsername and still answer the lock's text.
    for (const char* command : {"get_sessions", "get_folders", "update_username"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(h.fails(command, {{"newUsername", "someone"}}),
                  "poisoned lock: another task failed inside");
    }
    // Both values are too short, yet the answer is the lock's text, so register takes the database
    // lock before it checks lengths.
    EXPECT_EQ(h.fails("register", {{"username", "x"}, {"password", "y"}}),
              "poisoned lock: another task failed inside");
    // The database lock stays poisoned from above, so from here on both locks refuse. logout is
    // tried only now, because it is this lock that it depends on.
    poison(h.state().current_user);
    EXPECT_EQ(h.fails("logout"), "poisoned lock: another task failed inside");
    EXPECT_EQ(h.fails("login", {{"username", "alice"}, {"password", "password123"}}),
              "poisoned lock: another task failed inside");
}

}  // namespace
