/*
 * Runs the saved-session and folder commands through a Harness and checks their answers against
 * the rows they leave in the database. Each test makes its own Harness, and all but the first log
 * a user in before saving anything; ids answered by one command are fed to the next. h.ok gives a
 * command's result and h.fails its error text, so both outcomes are compared as plain values.
 * Where a state can't be reached by commands, exec_sql changes the rows on the harness's own
 * connection, and the commands then read what it wrote.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_support.hpp"
#include "support/harness.hpp"

namespace {

using bridge::Json;
using storetest::exec_sql;
using storetest::session_args;
using testsupport::Harness;

// Takes the arguments by value, so the caller's object stays as it was; a "sessionId" already
// among them is overwritten.
Json with_id(const Json& id, Json args) {
    args["sessionId"] = id;
    return args;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["name"]);
    return out;
}

// Compares ids as JSON values, so an id answered by save_session can be passed as it is. With no
// match the result is JSON null, not an exception.
Json find(const Json& list, const Json& id) {
    for (const auto& s : list)
        if (s["id"] == id) return s;
    return nullptr;
}

// The arguments are well formed, so the missing login is what each call must be refused for. Ids
// such as 1 belong to no row here, and the answer must still be the login error, not a "not found"
// or a silent success.
TEST(SavedSessions, RefuseEveryCommandWithoutLogin) {
    Harness h;
    const std::pair<const char*, Json> calls[] = {
        {"get_sessions", Json::object()},
        {"save_session", session_args("a")},
        {"update_session", with_id(1, session_args("a"))},
        {"delete_session", {{"sessionId", 1}}},
        {"get_session_credentials", {{"sessionId", 1}}},
        {"move_session_to_folder", {{"sessionId", 1}}},
        {"update_sessions_order", {{"sessionOrders", Json::array()}}},
        {"get_folders", Json::object()},
        {"create_folder", {{"name", "a"}}},
        {"delete_folder", {{"folderId", 1}}},
        {"rename_folder", {{"folderId", 1}, {"newName", "b"}}},
        {"toggle_folder_expanded", {{"folderId", 1}, {"isExpanded", false}}},
        {"update_folders_order", {{"folderOrders", Json::array()}}},
    };
    for (const auto& [command, args] : calls) {
        SCOPED_TRACE(command);
        EXPECT_EQ(h.fails(command, args), "Not logged in");
    }
}

// Saves one session with nearly everything filled in and one with nearly nothing, then reads both
// back as rows and as opened credentials. An empty password and a null one must stay apart: "" is
// sealed and comes back as "", while null is stored as NULL and comes back as null.
TEST(SavedSessions, StoreRecordsAndSealedSecrets) {
    Harness h;
    const Json user = h.login_new_user();
    const Json folder = h.ok("create_folder", {{"name", "prod"}});
    const Json full = h.ok("save_session", session_args("full", {{"password", ""},
                                                                 {"key", "-----BEGIN KEY-----"},
                                                                 {"passphrase", "phrase"},
                                                                 {"description", "the web box"},
                                                                 {"folderId", folder},
                                                                 {"port", 65535}}));
    const Json bare = h.ok("save_session", session_args("bare", {{"password", nullptr}, {"port", 0}}));
    EXPECT_TRUE(full.is_number_integer());

    const Json list = h.ok("get_sessions");
    ASSERT_EQ(list.size(), 2u);
    const Json s = find(list, full);
    // The keys are compared as a sequence, so a column that moves fails the test as much as one
    // that is missing. This works because Json keeps its keys in the order they were added.
    std::vector<std::string> keys;
    for (auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "folder_id", "name", "session_type", "host",
                                              "port", "username", "auth_type", "encrypted_password",
                                              "encrypted_key", "key_passphrase", "description", "created_at",
                                              "last_used", "display_order"}));
    EXPECT_EQ(s["user_id"], user["id"]);
    EXPECT_EQ(s["folder_id"], folder);
    EXPECT_EQ(s["port"], 65535);
    EXPECT_EQ(s["encrypted_password"].size(), 28u);  // the empty text, sealed
    // A sealed value is 28 longer than its text: the 19 characters of this key give 47, and the
    // empty password above gives 28. size() of a JSON string would be 1, so the check also shows
    // that the sealed value is answered as an array.
    EXPECT_EQ(s["encrypted_key"].size(), std::string("-----BEGIN KEY-----").size() + 28);
    EXPECT_EQ(s["description"], "the web box");
    EXPECT_TRUE(s["last_used"].is_null());
    EXPECT_EQ(s["display_order"], 0);
    const Json b = find(list, bare);
    EXPECT_EQ(b["port"], 0);
    EXPECT_TRUE(b["folder_id"].is_null());
    EXPECT_TRUE(b["encrypted_password"].is_null());
    EXPECT_TRUE(b["description"].is_null());

    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", full}}),
              (Json{{"password", ""}, {"private_key", "-----BEGIN KEY-----"}, {"passphrase", "phrase"}}));
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", bare}}),
              (Json{{"password", nullptr}, {"private_key", nullptr}, {"passphrase", nullptr}}));
    // 65535 and 0 were accepted above; 65536 is one past the range and is refused while the
    // arguments are read. Only the start of the message is compared.
    EXPECT_TRUE(
        h.fails("save_session", session_args("x", {{"port", 65536}})).starts_with("invalid args `port`"));
}

// update_session replaces the whole record: an argument that is left out becomes NULL instead of
// keeping its old value. The display order is not among its arguments and has to survive.
TEST(SavedSessions, UpdateWritesEveryColumn) {
    Harness h;
    h.login_new_user();
    const Json folder = h.ok("create_folder", {{"name", "prod"}});
    const Json id = h.ok("save_session", session_args("web", {{"authType", "key"},
                                                              {"key", "K"},
                                                              {"password", "P"},
                                                              {"description", "d"},
                                                              {"folderId", folder}}));
    // The braces make a list of [id, order] pairs, here [[id, 7]]. An id is a number, so
    // nlohmann's rule that turns pairs starting with a string into an object does not apply.
    h.ok("update_sessions_order", {{"sessionOrders", {{id, 7}}}});
    // Password, key, description and folder are left out on purpose, and the checks below expect
    // each of them to be null. The passphrase is new, which shows that secrets are written by the
    // update too.
    h.ok("update_session",
         with_id(id,
                 session_args("web2", {{"authType", "key"}, {"passphrase", "new phrase"}, {"host", "h2"}})));
    const Json s = h.ok("get_sessions")[0];
    EXPECT_EQ(s["name"], "web2");
    EXPECT_EQ(s["host"], "h2");
    EXPECT_TRUE(s["folder_id"].is_null());
    EXPECT_TRUE(s["encrypted_key"].is_null());
    EXPECT_TRUE(s["encrypted_password"].is_null());
    EXPECT_TRUE(s["description"].is_null());
    EXPECT_EQ(s["display_order"], 7);
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", id}}),
              (Json{{"password", nullptr}, {"private_key", nullptr}, {"passphrase", "new phrase"}}));

    h.ok("move_session_to_folder", {{"sessionId", id}, {"folderId", folder}});
    EXPECT_EQ(h.ok("get_sessions")[0]["folder_id"], folder);
    // An explicit null takes the session out of its folder again.
    h.ok("move_session_to_folder", {{"sessionId", id}, {"folderId", nullptr}});
    EXPECT_TRUE(h.ok("get_sessions")[0]["folder_id"].is_null());
    h.ok("delete_session", {{"sessionId", id}});
    EXPECT_EQ(h.ok("get_sessions"), Json::array());
}

// SQLite's own constraint messages must reach the caller word for word. The CHECK constraints
// compare case-sensitively, so "SSH" and "Password" are refused just as "telnet" and "agent" are.
TEST(SavedSessions, ConstraintTexts) {
    Harness h;
    h.login_new_user();
    const Json id = h.ok("save_session", session_args("web"));
    const std::string session_check = "CHECK constraint failed: session_type IN ('ssh', 'local')";
    const std::string auth_check = "CHECK constraint failed: auth_type IN ('password', 'key')";
    struct Case {
        const char* command;
        Json args;
        std::string text;
    };
    const Case cases[] = {
        {"save_session", session_args("x", {{"sessionType", "SSH"}}), session_check},
        {"save_session", session_args("x", {{"sessionType", "telnet"}}), session_check},
        {"save_session", session_args("x", {{"authType", "agent"}}), auth_check},
        {"update_session", with_id(id, session_args("x", {{"authType", "Password"}})), auth_check},
        {"save_session", session_args("x", {{"folderId", 999}}), "FOREIGN KEY constraint failed"},
        {"update_session", with_id(id, session_args("x", {{"folderId", 999}})),
         "FOREIGN KEY constraint failed"},
        {"move_session_to_folder", {{"sessionId", id}, {"folderId", 999}}, "FOREIGN KEY constraint failed"},
        {"get_session_credentials", {{"sessionId", 999}}, "Session not found"},
    };
    for (const auto& c : cases) {
        // Several cases share a command, so the trace shows the arguments, which tell them apart.
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(h.fails(c.command, c.args), c.text);
    }
    // Nothing was inserted or changed.
    const Json list = h.ok("get_sessions");
    // One row with its old name shows that no refused save left a row behind and that no refused
    // update got through in part.
    EXPECT_EQ(names(list), std::vector<std::string>{"web"});
    EXPECT_TRUE(list[0]["folder_id"].is_null());
    EXPECT_EQ(list[0]["auth_type"], "password");
    // "local" is the other value the CHECK allows, and it is accepted with the same remaining
    // arguments.
    h.ok("save_session", session_args("local one", {{"sessionType", "local"}}));
}

// Bob's rows seen from Alice's login: missing rows, and his folder is no folder of hers.
TEST(SavedSessions, AnotherUsersRowsAreMissing) {
    Harness h;
    h.login_new_user("bob", "password123");
    const Json bob_folder = h.ok("create_folder", {{"name", "bob's"}});
    const Json bob_session =
        h.ok("save_session", session_args("bob's", {{"password", "bob pw"}, {"folderId", bob_folder}}));
    // Gives Bob's folder a child, so that listing by its id as Alice would have something to show
    // if the owner were not checked. Bob counts that child again at the end.
    h.ok("create_folder", {{"name", "child"}, {"parentId", bob_folder}});
    h.ok("logout");
    h.login_new_user("alice", "password123");
    const Json mine = h.ok("save_session", session_args("mine"));

    EXPECT_EQ(h.ok("get_sessions").size(), 1u);
    EXPECT_EQ(h.ok("get_folders"), Json::array());
    EXPECT_EQ(h.ok("get_folders", {{"parentId", bob_folder}}), Json::array());
    EXPECT_EQ(h.fails("get_session_credentials", {{"sessionId", bob_session}}), "Session not found");
    // Commands aimed at Bob's rows succeed with null and change nothing. Folder 12345 does not
    // exist, yet no foreign key error comes, because no row matches and so none is written. The
    // session order list mixes both users: Bob's pair is passed over, while Alice's still gives
    // her session order 3, as checked below.
    const std::pair<const char*, Json> no_ops[] = {
        {"update_session", with_id(bob_session, session_args("stolen", {{"folderId", 12345}}))},
        {"delete_session", {{"sessionId", bob_session}}},
        {"move_session_to_folder", {{"sessionId", bob_session}, {"folderId", 12345}}},
        {"update_sessions_order", {{"sessionOrders", {{bob_session, 5}, {mine, 3}}}}},
        {"delete_folder", {{"folderId", bob_folder}}},
        {"rename_folder", {{"folderId", bob_folder}, {"newName", "stolen"}}},
        {"toggle_folder_expanded", {{"folderId", bob_folder}, {"isExpanded", false}}},
        {"update_folders_order", {{"folderOrders", {{bob_folder, 9}}}}},
    };
    for (const auto& [command, args] : no_ops) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(h.ok(command, args).is_null());
    }
    // Here the row to write is Alice's own and only the folder is Bob's. That folder exists, so a
    // plain foreign key on its id would be satisfied; the owner has to count as well. The text is
    // the same as for a folder that does not exist.
    const std::pair<const char*, Json> refused[] = {
        {"save_session", session_args("x", {{"folderId", bob_folder}})},
        {"update_session", with_id(mine, session_args("x", {{"folderId", bob_folder}}))},
        {"move_session_to_folder", {{"sessionId", mine}, {"folderId", bob_folder}}},
        {"create_folder", {{"name", "x"}, {"parentId", bob_folder}}},
    };
    for (const auto& [command, args] : refused) {
        SCOPED_TRACE(command);
        EXPECT_EQ(h.fails(command, args), "FOREIGN KEY constraint failed");
    }
    EXPECT_EQ(h.ok("get_sessions")[0]["display_order"], 3);
    EXPECT_EQ(names(h.ok("get_sessions")), std::vector<std::string>{"mine"});

    // Bob finds everything as he left it.
    h.ok("logout");
    h.ok("login", {{"username", "bob"}, {"password", "password123"}});
    // Bob's session still has order 0 although Alice sent 5 for it, and its folder is still
    // expanded although she sent false.
    const Json his = h.ok("get_sessions")[0];
    EXPECT_EQ(his["name"], "bob's");
    EXPECT_EQ(his["folder_id"], bob_folder);
    EXPECT_EQ(his["display_order"], 0);
    // The secret must open after a new login, so it can't depend on anything that lasts only for
    // the login it was saved under.
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", bob_session}})["password"], "bob pw");
    const Json folder = h.ok("get_folders")[0];
    EXPECT_EQ(folder["name"], "bob's");
    EXPECT_EQ(folder["is_expanded"], true);
    EXPECT_EQ(folder["display_order"], 0);
    EXPECT_EQ(h.ok("get_folders", {{"parentId", bob_folder}}).size(), 1u);
}

TEST(SavedSessions, OrderUpdatesApplyAllOrNothing) {
    Harness h;
    h.login_new_user();
    const Json a = h.ok("save_session", session_args("a"));
    const Json b = h.ok("save_session", session_args("B"));
    const Json c = h.ok("save_session", session_args("c"));
    // Equal orders: byte order of names, so "B" before "a".
    EXPECT_EQ(names(h.ok("get_sessions")), (std::vector<std::string>{"B", "a", "c"}));

    h.ok("update_sessions_order", {{"sessionOrders", Json::array()}});
    // Pairs for an unknown id (999) and a repeated id are accepted. c gets 0 and a gets 1, and
    // either of the two numbers given for b sorts it last, so the list turns from B, a, c into c,
    // a, B.
    h.ok("update_sessions_order", {{"sessionOrders", {{c, 0}, {a, 1}, {999, 0}, {b, 5}, {b, 2}}}});
    EXPECT_EQ(names(h.ok("get_sessions")), (std::vector<std::string>{"c", "a", "B"}));

    // A statement that fails in the middle: the pairs before it are undone too.
    exec_sql(h,
             "CREATE TRIGGER refuse_order BEFORE UPDATE OF display_order ON ssh_sessions WHEN "
             "NEW.display_order = 99 "
             "BEGIN SELECT RAISE(ABORT, 'order refused'); END");
    // The pair for a is applied first, then b's 99 fires the trigger. Had a kept its 0, it would
    // tie with c and come first by name, giving a, c, B; the old list below shows that it was
    // rolled back.
    EXPECT_EQ(h.fails("update_sessions_order", {{"sessionOrders", {{a, 0}, {b, 99}, {c, 2}}}}),
              "order refused");
    EXPECT_EQ(names(h.ok("get_sessions")), (std::vector<std::string>{"c", "a", "B"}));
    const Json list = h.ok("get_sessions");
    EXPECT_EQ(find(list, a)["display_order"], 1);
    // The connection is usable afterwards: no transaction was left open.
    h.ok("update_sessions_order", {{"sessionOrders", {{a, 0}}}});
    EXPECT_EQ(find(h.ok("get_sessions"), a)["display_order"], 0);
}

// Puts values into the table that the commands would not write, to see which ones the row readers
// translate and which ones they refuse.
TEST(SavedSessions, RowReadersAreStrict) {
    Harness h;
    h.login_new_user();
    const Json a = h.ok("save_session", session_args("a"));
    const Json b = h.ok("save_session", session_args("b"));
    exec_sql(
        h,
        "UPDATE ssh_sessions SET session_type = NULL, created_at = '2026-01-02T03:04:05+02:00' WHERE id = " +
            a.dump());
    const Json s = find(h.ok("get_sessions"), a);
    // A NULL session type is read as "ssh", while a NULL in created_at is refused below. The
    // creation time is turned into UTC: 03:04:05 at +02:00 is 01:04:05Z.
    EXPECT_EQ(s["session_type"], "ssh");
    EXPECT_EQ(s["created_at"], "2026-01-02T01:04:05Z");

    struct Case {
        const char* what;
        // An SQL assignment, pasted as it is into the UPDATE below.
        std::string set;
    };
    // SQLite does not hold a column to its declared type: text that is no number stays text in an
    // integer column, and a blob stays a blob in a text column. The readers therefore have to
    // check the type of what they get.
    const Case broken[] = {
        {"text in an integer column", "port = 'abc'"},
        {"real in an integer column", "display_order = 1.5"},
        {"text in a blob column", "encrypted_password = 'sealed?'"},
        {"blob in a text column", "host = x'6869'"},
        {"NULL in a required text", "created_at = NULL"},
        {"not a timestamp", "created_at = 'yesterday'"},
        {"text that is not UTF-8", "name = CAST(x'ff' AS TEXT)"},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.what);
        // The savepoint lets each case spoil the row for a moment. get_sessions runs on the same
        // connection, so it sees the change before anything is committed.
        exec_sql(h, "SAVEPOINT broken; UPDATE ssh_sessions SET " + c.set + " WHERE id = " + b.dump());
        // The whole list fails, not only the broken row.
        EXPECT_TRUE(h.fails("get_sessions").starts_with("Invalid column ")) << c.set;
        // ROLLBACK TO undoes the change but leaves the savepoint open; RELEASE closes it, so the
        // next case starts outside any transaction.
        exec_sql(h, "ROLLBACK TO broken; RELEASE broken");
    }
    EXPECT_EQ(h.ok("get_sessions").size(), 2u);
}

}  // namespace
