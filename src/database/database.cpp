/*
 * Opens the application's SQLite store and brings its tables up to date before anyone can use it.
 * Database::open finds and creates the data folder, then open_file creates the file, sets up the
 * connection, runs the schema batch and adds the columns an existing table lacks. The order
 * matters: foreign keys are switched on first, and the migrations rely on the tables being there.
 * A failure at any step returns an error and closes the connection.
 */
#include "database/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <sqlite3.h>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace database {

void CloseConnection::operator()(sqlite3* db) const noexcept {
    // Does nothing for a null handle. If statements are still open, SQLite puts off the actual
    // close until the last one is finalized.
    sqlite3_close_v2(db);
}

// Runs at each open, so its statements must do no harm when repeated. IF NOT EXISTS leaves an
// existing table as it is, even one with fewer columns, so a new column needs an entry in
// `migrations` as well as a place here. Deleting a user removes its folders and sessions; deleting
// a folder removes its subfolders, but the sessions inside remain with a null folder_id.
const char* const schema_batch = R"(
            CREATE TABLE IF NOT EXISTS users (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                username TEXT UNIQUE NOT NULL,
                password_hash TEXT NOT NULL,
                salt TEXT NOT NULL,
                hash_algorithm TEXT DEFAULT 'pbkdf2',
                created_at TEXT DEFAULT (datetime('now')),
                last_login TEXT
            );

            CREATE TABLE IF NOT EXISTS folders (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                user_id INTEGER NOT NULL,
                name TEXT NOT NULL,
                parent_id INTEGER,
                is_expanded INTEGER DEFAULT 1,
                display_order INTEGER DEFAULT 0,
                created_at TEXT DEFAULT (datetime('now')),
                FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
                FOREIGN KEY (parent_id) REFERENCES folders(id) ON DELETE CASCADE,
                UNIQUE(user_id, name, parent_id)
            );

            CREATE TABLE IF NOT EXISTS ssh_sessions (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                user_id INTEGER NOT NULL,
                folder_id INTEGER,
                name TEXT NOT NULL,
                session_type TEXT DEFAULT 'ssh' CHECK(session_type IN ('ssh', 'local')),
                host TEXT NOT NULL,
                port INTEGER DEFAULT 22,
                username TEXT NOT NULL,
                auth_type TEXT NOT NULL CHECK(auth_type IN ('password', 'key')),
                encrypted_password BLOB,
                encrypted_key BLOB,
                key_passphrase BLOB,
                description TEXT,
                display_order INTEGER DEFAULT 0,
                created_at TEXT DEFAULT (datetime('now')),
                last_used TEXT,
                FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
                FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE SET NULL
            );

            CREATE INDEX IF NOT EXISTS idx_sessions_user ON ssh_sessions(user_id);
            CREATE INDEX IF NOT EXISTS idx_folders_user ON folders(user_id);
            )";

namespace {

// `probe` counts the columns of the wanted name, and `alter` runs only when that count is not
// positive.
struct Migration {
    const char* probe;
    const char* alter;
};

// The batch above already has these columns, so on a new file the probes find them and nothing is
// altered. In an older table, existing rows read as the default given here: a user from before
// hash_algorithm counts as 'pbkdf2'.
constexpr Migration migrations[] = {
    {"SELECT COUNT(*) FROM pragma_table_info('ssh_sessions') WHERE name='display_order'",
     "ALTER TABLE ssh_sessions ADD COLUMN display_order INTEGER DEFAULT 0"},
    {"SELECT COUNT(*) FROM pragma_table_info('users') WHERE name='hash_algorithm'",
     "ALTER TABLE users ADD COLUMN hash_algorithm TEXT DEFAULT 'pbkdf2'"},
    {"SELECT COUNT(*) FROM pragma_table_info('folders') WHERE name='is_expanded'",
     "ALTER TABLE folders ADD COLUMN is_expanded INTEGER DEFAULT 1"},
    {"SELECT COUNT(*) FROM pragma_table_info('folders') WHERE name='display_order'",
     "ALTER TABLE folders ADD COLUMN display_order INTEGER DEFAULT 0"},
    {"SELECT COUNT(*) FROM pragma_table_info('ssh_sessions') WHERE name='session_type'",
     "ALTER TABLE ssh_sessions ADD COLUMN session_type TEXT DEFAULT 'ssh' CHECK(session_type IN ('ssh', "
     "'local'))"},
};

// A probe that fails in any way counts as "the column is missing".
bool column_present(sqlite3* db, const char* probe) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, probe, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    bool present = false;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER) {
        const sqlite3_int64 n = sqlite3_column_int64(stmt, 0);
        present = n >= INT32_MIN && n <= INT32_MAX && n > 0;
    }
    sqlite3_finalize(stmt);
    return present;
}

Status exec(sqlite3* db, const char* sql) {
    // sqlite3_exec runs the statements in turn and stops at the first that fails; those before it
    // stay in effect, as no transaction surrounds them. The message is read at once because the
    // next call on the connection may replace it.
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Error(sqlite3_errmsg(db));
    return {};
}

// Creates every missing folder of `dir`; the ones made here are private to the user.
Status create_folders(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    // Parents come first: for /a/b/c with only /a present, b is made and then c. The recursion
    // ends at an existing folder, at a relative path without a parent, or at the root, which is
    // its own parent.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto s = create_folders(dir.parent_path()); !s) return s;
    }
    // EEXIST is not a failure, as another process may have made the folder since the check above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error(platform::last_os_error_text());
    // EEXIST is also the answer when a plain file has that name, hence the second look.
    if (!std::filesystem::is_directory(dir, ec)) return Error(platform::os_error_text(ENOTDIR));
    return {};
}

}  // namespace

Result<Database> Database::open() {
    const auto dir = platform::data_dir();
    if (!dir) return Error("Could not find config directory");
    if (auto made = create_folders(*dir); !made) return made.error().wrap("Failed to create app directory");
    return open_file(*dir / "tavro.db");
}

Result<Database> Database::open_file(const std::filesystem::path& file) {
    const std::string path = file.string();
    // SQLite takes a C string, so a path with a NUL inside would be cut there and name another
    // file.
    if (path.find('\0') != std::string::npos || !platform::is_valid_utf8(path))
        return Error("Failed to open database", {"the path cannot be handed to SQLite as UTF-8 text"});

    // SQLite would create the file with the umask's mode; the store holds sealed secrets.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The descriptor only served to create the file. A failure is passed over here because
    // sqlite3_open_v2 meets the same path next and reports its own error. A file that already
    // exists keeps its mode.
    if (fd >= 0) ::close(fd);

    sqlite3* raw = nullptr;
    // With NOMUTEX SQLite does no locking for this connection, so two threads must not use it at
    // the same time. With URI a path that begins with "file:" is read as a URI.
    const int rc = sqlite3_open_v2(
        path.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes ownership before the result is checked, because SQLite usually returns a handle even
    // when opening fails, and it must be closed.
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        // The handle is null only when SQLite could not allocate it; the text then comes from the
        // code alone.
        const std::string cause = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return Error("Failed to open database", {cause});
    }
    sqlite3_extended_result_codes(raw, 1);
    // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
    if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK)
        return Error("Failed to open database", {sqlite3_errmsg(raw)});
    // Debian's SQLite ships with foreign keys off; the cascades need them.
    int enabled = 0;
    // SQLite writes the resulting state to `enabled`. It is checked too, because a build without
    // foreign key support can return OK and leave the setting off.
    if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled) != SQLITE_OK || enabled != 1)
        return Error("Failed to open database", {sqlite3_errmsg(raw)});

    // Must come before the migrations: on a missing table a probe counts 0, and the ALTER after it
    // would fail.
    if (auto s = exec(raw, schema_batch); !s) return s.error();
    for (const auto& m : migrations) {
        // The probe is what makes a repeated open work, since SQLite's ADD COLUMN has no IF NOT
        // EXISTS.
        if (column_present(raw, m.probe)) continue;
        if (auto s = exec(raw, m.alter); !s) return s.error();
    }
    return Database(std::move(conn));
}

}  // namespace database
