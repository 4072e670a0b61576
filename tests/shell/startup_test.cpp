// Start-up as a user meets it: the real program on an empty configuration folder, without a display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using testing::HasSubstr;

// Runs the built program as a child process on throwaway configuration folders, then judges it by
// exit status, error text and the store it leaves on disk. Most tests lay out a folder, start the
// program through run_tavro and then read file modes or the SQLite schema. A run that gets as far
// as opening its window also ends with 101 here, as there is no display. The status alone
// therefore cannot tell a prepared store from a failed one, and the tests also look at the message
// or the files.
struct ProgramRun {
    int status;
    std::string err;
};

// Runs the program with only the given configuration folder and no display.
ProgramRun run_tavro(const std::filesystem::path& config_home) {
    // env -i empties the environment, so no display variable of the machine running the test gets
    // through. The order of the redirections matters: stderr is pointed at the pipe first and only
    // then is stdout dropped. The other way round, both would go to /dev/null and err would stay
    // empty.
    const std::string cmd = "env -i PATH=/usr/bin:/bin HOME=/nonexistent XDG_CONFIG_HOME='" +
                            config_home.string() + "' '" TAVRO_BINARY "' 2>&1 >/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    // fgets takes at most 511 characters at a time, so a longer line arrives in pieces that the
    // loop joins. Reading to the end before pclose keeps the program from blocking on a full pipe.
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    const int raw = ::pclose(p);
    // pclose gives a wait status, not the exit code: on Linux an exit with 101 arrives as 25856
    // (101 * 256). An end without a normal exit becomes -1, which no expected status equals.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

// Opened read-only, so a store the program failed to create is reported rather than created here.
// Sorting by name lets two results be compared with ==.
std::vector<std::pair<std::string, std::string>> schema_rows(const std::filesystem::path& db_file) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // SQLite's automatic indexes have a NULL sql column; coalesce turns it into an empty text,
    // since building a std::string from a null pointer is undefined.
    sqlite3_prepare_v2(db, "SELECT name, coalesce(sql, '') FROM sqlite_master ORDER BY name", -1, &st,
                       nullptr);
    std::vector<std::pair<std::string, std::string>> rows;
    while (sqlite3_step(st) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    // The statement goes before the connection: sqlite3_close refuses to close while one is still
    // open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this helper, and the
// calling test goes on.
void exec(const std::filesystem::path& db_file, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
}

// Gives the first column of each row as text. SQL NULL comes back as the word NULL, so a missing
// default shows up in a comparison instead of crashing.
std::vector<std::string> query_column(const std::filesystem::path& db_file, const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(st, 0);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST(StartUp, FirstStartCreatesThePrivateStoreThenStopsWithoutADisplay) {
    testsupport::TempDir dir;
    const ProgramRun r = run_tavro(dir.path());
    EXPECT_EQ(r.status, 101);
    EXPECT_THAT(r.err, HasSubstr("Failed to run the application"));

    const auto folder = dir.path() / "Tavro";
    const auto file = folder / "tavro.db";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits: a private folder's 040700 becomes 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto rows = schema_rows(file);
    std::vector<std::string> names;
    for (const auto& [name, sql] : rows) names.push_back(name);
    // The autoindex entries come from UNIQUE constraints and sqlite_sequence from AUTOINCREMENT,
    // so dropping either from a table changes this list too.
    EXPECT_EQ(names, (std::vector<std::string>{"folders", "idx_folders_user", "idx_sessions_user",
                                               "sqlite_autoindex_folders_1", "sqlite_autoindex_users_1",
                                               "sqlite_sequence", "ssh_sessions", "users"}))
        << "only the three tables, the two indexes and SQLite's own";
    // SQLite keeps each CREATE statement's text as the batch wrote it, indentation included.
    for (const auto& [name, sql] : rows) {
        if (name == "idx_sessions_user") {
            EXPECT_EQ(sql, "CREATE INDEX idx_sessions_user ON ssh_sessions(user_id)");
        }
        if (name == "users") {
            EXPECT_EQ(sql,
                      "CREATE TABLE users (\n"
                      "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                      "                username TEXT UNIQUE NOT NULL,\n"
                      "                password_hash TEXT NOT NULL,\n"
                      "                salt TEXT NOT NULL,\n"
                      "                hash_algorithm TEXT DEFAULT 'pbkdf2',\n"
                      "                created_at TEXT DEFAULT (datetime('now')),\n"
                      "                last_login TEXT\n"
                      "            )");
        }
    }

    // A second start opens the same file and changes nothing.
    EXPECT_EQ(run_tavro(dir.path()).status, 101);
    // Compares names and CREATE texts only, not the tables' contents.
    EXPECT_EQ(schema_rows(file), rows);
}

TEST(StartUp, AStoreLeftOpenToOthersIsMadePrivate) {
    testsupport::TempDir dir;
    const auto folder = dir.path() / "Tavro";
    std::filesystem::create_directories(folder);
    struct Entry {
        std::filesystem::path path;
        mode_t before, after;
    };
    const Entry entries[] = {
        {folder, 0755, 0700},
        {folder / "tavro.db", 0644, 0600},
        {folder / "known_hosts", 0664, 0600},
    };
    for (const auto& e : entries) {
        // The temporary stream creates an empty file and closes it at once; SQLite takes an empty
        // file as a new database. The chmod that follows sets the mode exactly, whatever the
        // umask.
        if (e.path != folder) std::ofstream{e.path};
        ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0);
    }
    // A file elsewhere that a link in the store names is not ours to change.
    const auto elsewhere = dir.path() / "elsewhere";
    std::ofstream{elsewhere};
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
    // chmod follows links, so tightening every name in the folder without checking for links would
    // turn the target's 0644 into 0600.
    std::filesystem::create_symlink(elsewhere, folder / "tavro.db-journal");

    EXPECT_EQ(run_tavro(dir.path()).status, 101);
    for (const auto& e : entries) {
        SCOPED_TRACE(e.path.string());
        struct stat st {};
        ASSERT_EQ(::stat(e.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, e.after);
    }
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(StartUp, AnEarlierLayoutGainsTheMissingColumnsLastWithTheirDefaults) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.path() / "Tavro");
    const auto file = dir.path() / "Tavro" / "tavro.db";
    exec(file,
         "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL,"
         " password_hash TEXT NOT NULL, salt TEXT NOT NULL, created_at TEXT, last_login TEXT);"
         "CREATE TABLE folders (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, name TEXT "
         "NOT NULL,"
         " parent_id INTEGER, created_at TEXT);"
         "CREATE TABLE ssh_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL,"
         " folder_id INTEGER, name TEXT NOT NULL, host TEXT NOT NULL, port INTEGER DEFAULT 22,"
         " username TEXT NOT NULL, auth_type TEXT NOT NULL, encrypted_password BLOB, encrypted_key BLOB,"
         " key_passphrase BLOB, description TEXT, created_at TEXT, last_used TEXT);"
         "INSERT INTO users (username, password_hash, salt) VALUES ('old', 'x', '');"
         "INSERT INTO folders (user_id, name) VALUES (1, 'f');"
         "INSERT INTO ssh_sessions (user_id, name, host, username, auth_type) VALUES (1, 's', 'h', 'u', "
         "'password');");
    EXPECT_EQ(run_tavro(dir.path()).status, 101);

    // ALTER TABLE appends columns at the end, so the tail shows what was added and in which order.
    // n must not exceed the table's column count.
    const auto last_columns = [&](const char* table, int n) {
        auto cols =
            query_column(file, (std::string("SELECT name FROM pragma_table_info('") + table + "')").c_str());
        return std::vector<std::string>(cols.end() - n, cols.end());
    };
    EXPECT_EQ(last_columns("ssh_sessions", 2), (std::vector<std::string>{"display_order", "session_type"}));
    EXPECT_EQ(last_columns("users", 1), (std::vector<std::string>{"hash_algorithm"}));
    EXPECT_EQ(last_columns("folders", 2), (std::vector<std::string>{"is_expanded", "display_order"}));
    // Joining with || yields NULL if either side is NULL, so 0/ssh proves that the row inserted
    // before the upgrade got both defaults.
    EXPECT_EQ(query_column(file, "SELECT display_order || '/' || session_type FROM ssh_sessions"),
              (std::vector<std::string>{"0/ssh"}));
    EXPECT_EQ(query_column(file, "SELECT hash_algorithm FROM users"), (std::vector<std::string>{"pbkdf2"}));
    EXPECT_EQ(query_column(file, "SELECT is_expanded || '/' || display_order FROM folders"),
              (std::vector<std::string>{"1/0"}));
}

TEST(StartUp, FailuresBeforeTheWindowExitWith101AndTheirMessage) {
    struct Case {
        const char* what;
        void (*prepare)(const std::filesystem::path& config);
        std::vector<std::string> expected;  // lines of the message, in order
    };
    const Case cases[] = {
        {"a file stands where the folder should be",
         [](const std::filesystem::path& c) { std::ofstream(c / "Tavro") << "x"; },
         {"Failed to create app directory", "Caused by:", "Not a directory (os error 20)"}},
        {"the database file is no database",
         [](const std::filesystem::path& c) {
             // 4096 bytes of z lack the header SQLite expects, so it rejects the file instead of
             // treating it as new.
             std::filesystem::create_directories(c / "Tavro");
             std::ofstream(c / "Tavro" / "tavro.db") << std::string(4096, 'z');
         },
         {"file is not a database"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        c.prepare(dir.path());
        const ProgramRun r = run_tavro(dir.path());
        EXPECT_EQ(r.status, 101);
        std::size_t at = 0;
        for (const auto& line : c.expected) {
            // Each search starts where the previous line was found, so the right lines in the
            // wrong order fail.
            at = r.err.find(line, at);
            EXPECT_NE(at, std::string::npos) << "missing \"" << line << "\" in: " << r.err;
            // Searching on from npos would report every later line as missing too.
            if (at == std::string::npos) break;
        }
    }
}

TEST(StartUp, NoConfigurationFolderIsItsOwnFailure) {
    // HOME is left out and XDG_CONFIG_HOME is relative, which the XDG specification tells programs
    // to ignore, so neither variable names a usable folder.
    const std::string cmd =
        "env -i PATH=/usr/bin:/bin XDG_CONFIG_HOME=relative '" TAVRO_BINARY "' 2>&1 >/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256] = {};
    // Only the first line is read, up to 255 characters, so the message has to stand there.
    const std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
    const int raw = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(raw), 101);
    EXPECT_THAT(out, HasSubstr("Could not find config directory"));
}

}  // namespace
