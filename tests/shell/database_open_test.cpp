/*
 * Checks the database schema through SQLite itself: its text against a stored fixture, then its
 * foreign keys, unique rule and checks by running SQL on the raw connection. The two tests that
 * run SQL each open a file in their own temporary directory, so they share no rows and can count
 * on ids starting at 1.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "database/database.hpp"
#include "support/temp_dir.hpp"

namespace {

// Returns the first column of the first row as text. No row, a NULL or a failed prepare all give
// an empty string, so compare with a non-empty value.
std::string one_text(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
}

TEST(DatabaseOpen, TheSchemaBatchIsByteForByteTheStoredOne) {
    // SQLite keeps each statement's own text, indentation included, in the file's schema.
    std::ifstream in(std::filesystem::path(TAVRO_FIXTURES_DIR) / "schema_batch.sql", std::ios::binary);
    ASSERT_TRUE(in) << "fixture missing";
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size is asserted first, so a changed fixture stops the test here, before two long texts
    // are compared.
    ASSERT_EQ(expected.size(), 2131u);
    EXPECT_EQ(std::string(database::schema_batch), expected);
}

TEST(DatabaseOpen, DeletingAFolderCascadesToSubFoldersAndFreesItsSessions) {
    testsupport::TempDir dir;
    auto db = database::Database::open_file(dir.path() / "t.db");
    ASSERT_TRUE(db.ok()) << db.error().chain_text();
    sqlite3* c = db->conn();
    // SQLite enforces foreign keys per connection, so the cascade also shows that enforcement is
    // on for this one. Folder 2 lies in folder 1, and each holds one session.
    ASSERT_EQ(sqlite3_exec(c,
                           "INSERT INTO users (username, password_hash, salt) VALUES ('u', 'h', '');"
                           "INSERT INTO folders (user_id, name) VALUES (1, 'top');"
                           "INSERT INTO folders (user_id, name, parent_id) VALUES (1, 'inner', 1);"
                           "INSERT INTO ssh_sessions (user_id, folder_id, name, host, username, auth_type)"
                           " VALUES (1, 1, 'a', 'h', 'u', 'password'), (1, 2, 'b', 'h', 'u', 'key');"
                           "DELETE FROM folders WHERE id = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(c);
    EXPECT_EQ(one_text(c, "SELECT count(*) FROM folders"), "0");
    // count(folder_id) skips NULLs: "2/0" means both sessions survived and neither still points to
    // a folder.
    EXPECT_EQ(one_text(c, "SELECT count(*) || '/' || count(folder_id) FROM ssh_sessions"), "2/0");
}

TEST(DatabaseOpen, ConstraintsRefuseWhatTheSchemaForbids) {
    testsupport::TempDir dir;
    auto db = database::Database::open_file(dir.path() / "t.db");
    ASSERT_TRUE(db.ok());
    sqlite3* c = db->conn();
    // A UNIQUE constraint treats NULLs as distinct, so root folders, whose parent_id is NULL, may
    // share a name. The 'child' row is what the first case below duplicates.
    ASSERT_EQ(sqlite3_exec(c,
                           "INSERT INTO users (username, password_hash, salt) VALUES ('u', 'h', '');"
                           "INSERT INTO folders (user_id, name) VALUES (1, 'same'), (1, 'same');"
                           "INSERT INTO folders (user_id, name, parent_id) VALUES (1, 'child', 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << "two root folders of one name are allowed";
    struct Case {
        const char* sql;
        const char* message;
    };
    // An unnamed CHECK reports its own expression, so rewording one in the schema changes the
    // message expected here.
    const Case cases[] = {
        {"INSERT INTO folders (user_id, name, parent_id) VALUES (1, 'child', 1)",
         "UNIQUE constraint failed: folders.user_id, folders.name, folders.parent_id"},
        {"INSERT INTO folders (user_id, name, parent_id) VALUES (1, 'x', 99)",
         "FOREIGN KEY constraint failed"},
        {"INSERT INTO ssh_sessions (user_id, name, session_type, host, username, auth_type)"
         " VALUES (1, 'n', 'SSH', 'h', 'u', 'password')",
         "CHECK constraint failed: session_type IN ('ssh', 'local')"},
        {"INSERT INTO ssh_sessions (user_id, name, host, username, auth_type) VALUES (1, 'n', 'h', 'u', "
         "'otp')",
         "CHECK constraint failed: auth_type IN ('password', 'key')"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sql);
        EXPECT_NE(sqlite3_exec(c, k.sql, nullptr, nullptr, nullptr), SQLITE_OK);
        // Read the message before any other call on this connection replaces it.
        EXPECT_EQ(std::string(sqlite3_errmsg(c)), k.message);
    }
}

}  // namespace
