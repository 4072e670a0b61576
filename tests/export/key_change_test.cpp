// A command that copied the login's data key and let go of current_user must not open or seal
// secrets under that copy once a password change has sealed the store again under a new key.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "commands/login_state.hpp"
#include "crypto/crypto_manager.hpp"
#include "database/database.hpp"
#include "export/sealed_file.hpp"
#include "support/harness.hpp"

namespace {

using bridge::Json;
using testsupport::Harness;

// A logged-in user with one session whose password "secret" was saved through the command. The
// initialisers run in member order, so the login comes before save_session, which needs it.
struct Account {
    Harness h;
    const std::int64_t user = h.login_new_user("alice", "password123")["id"].get<std::int64_t>();
    const std::int64_t session = h.ok("save_session", {{"name", "s"},
                                                       {"sessionType", "ssh"},
                                                       {"host", "h"},
                                                       {"port", 22},
                                                       {"username", "u"},
                                                       {"authType", "password"},
                                                       {"password", "secret"},
                                                       {"key", nullptr},
                                                       {"passphrase", nullptr},
                                                       {"description", nullptr},
                                                       {"folderId", nullptr}})
                                     .get<std::int64_t>();

    // Goes through the program's own command, so its login moves to the new key as well; the
    // method below leaves that login behind.
    void change_password() {
        h.ok("update_password", {{"currentPassword", "password123"}, {"newPassword", "password456"}});
    }
    // What another copy of the program on the same file does: the stored hash changes, this
    // program's login never hears of it.
    void change_hash_elsewhere() {
        // A second Database object, opened beside the one in the harness. A failed assertion here
        // leaves only this method, and the caller then fails on the text it expects.
        auto other = database::Database::open();
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE(
            other->update_password(user, "$argon2id$v=19$m=19456,t=2,p=1$b3RoZXI$eA", "", "argon2id").ok());
    }
};

TEST(KeyChange, ACopyOfTheLoginIsTakenAgainOnlyWhenTheStoreMovedOn) {
    struct Case {
        const char* name;
        // Runs between taking the copy and locking the database, the gap in which a real command
        // holds nothing but its copy.
        std::function<void(Account&)> meanwhile;
        const char* failure;  // nullptr: db is locked and the copy opens the stored secret
    };
    // A plain logout leaves the stored secrets under the copied key, so the copy still serves.
    // After a password change it serves only if the current login can supply the new key.
    const Case cases[] = {
        {"nothing happened", [](Account&) {}, nullptr},
        {"a logout", [](Account& a) { a.h.ok("logout"); }, nullptr},
        {"a password change", [](Account& a) { a.change_password(); }, nullptr},
        {"a password change, then a logout",
         [](Account& a) {
             // Nobody is logged in afterwards, so there is no newer key to take, and the copied
             // one no longer fits the store.
             a.change_password();
             a.h.ok("logout");
         },
         commands::not_logged_in_text},
        {"a change by another program", [](Account& a) { a.change_hash_elsewhere(); },
         commands::key_changed_text},
        {"a password change, then another account's login",
         [](Account& a) {
             // Somebody is logged in here, but as bob, and his key must not stand in for alice's.
             // The answer is therefore the changed key, not the missing login.
             a.change_password();
             a.h.ok("logout");
             a.h.login_new_user("bob", "password789");
         },
         commands::key_changed_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an account of its own, since the steps change the password, the stored
        // hash or the login.
        Account a;
        auto copy = commands::copy_login(a.h.state());
        ASSERT_TRUE(copy.ok());
        c.meanwhile(a);
        // The copy is passed by reference and may be updated: after a password change it has to
        // hold the new key when this returns.
        auto db = commands::lock_db_with_current_key(a.h.state(), *copy);
        if (c.failure != nullptr) {
            ASSERT_FALSE(db.ok());
            EXPECT_EQ(db.error().message(), c.failure);
            continue;
        }
        ASSERT_TRUE(db.ok()) << db.error().message();
        const auto stored = (*db)->get_session(a.user, a.session);
        ASSERT_TRUE(stored.ok() && stored->has_value());
        // Decrypting with the copy's key, not the login's, proves the copy was renewed. In the
        // logout case there is no login left to ask.
        const auto opened = crypto::CryptoManager::decrypt(*(*stored)->encrypted_password, copy->data_key);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        EXPECT_EQ(*opened, "secret");
    }
}

TEST(KeyChange, CommandsRefuseAKeyTheStoreNoLongerUses) {
    const std::string document =
        R"({"version":"1.0","folders":[],"sessions":[{"name":"new","host":"h","port":22,"username":"u",)"
        R"("auth_type":"password","password":"p","order":0}]})";
    // Sealed under "f", the password the import is given below, so the file itself gives no cause
    // for refusal and the answer must come from the login's key.
    const Json file = exporttest::seal(exporttest::salt16, "f", document);
    Account a;
    a.change_hash_elsewhere();
    EXPECT_EQ(a.h.fails("import_sessions", {{"encryptedData", file}, {"password", "f"}}),
              commands::key_changed_text);
    EXPECT_EQ(a.h.fails("export_sessions", {{"password", "f"}}), commands::key_changed_text);
    // Reading needs the key as much as writing does: the stored password would have to be opened
    // with it.
    EXPECT_EQ(a.h.fails("get_session_credentials", {{"sessionId", a.session}}), commands::key_changed_text);
    // Nothing was sealed under the old key.
    EXPECT_EQ(a.h.ok("get_sessions").size(), 1U);
}

}  // namespace
