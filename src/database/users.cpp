/*
 * Reads and writes rows of the `users` table through prepared statements with numbered parameters.
 * Each method prepares its statement on the shared connection, returns the error if that fails,
 * then binds its values and runs or reads the query. Full rows go through map_user, which relies
 * on the column order of the SELECT in get_user.
 */
#include <sqlite3.h>

#include "database/database.hpp"
#include "database/row_reader.hpp"
#include "database/statement.hpp"
#include "platform/utf8.hpp"

namespace database {

// Columns are read by position, so a query that uses this must select id, username, password_hash,
// salt, hash_algorithm, created_at and last_login in exactly that order.
Result<User> Database::map_user(sqlite3_stmt* row) {
    RowReader r(row);
    User u;
    u.id = r.integer(0);
    u.username = r.text(1);
    u.password_hash = r.text(2);
    u.salt = r.text(3);
    u.hash_algorithm = r.text_or(4, "pbkdf2");
    u.created_at = r.timestamp(5);
    u.last_login = r.opt_timestamp(6);
    // The reads above are not checked one by one; the reader's error is looked at once, before the
    // user is handed out.
    if (r.error()) return *r.error();
    return u;
}

Result<std::int64_t> Database::create_user(std::string_view username, std::string_view password_hash,
                                           std::string_view salt, std::string_view hash_algorithm) {
    auto q = Query::prepare(
        conn(), "INSERT INTO users (username, password_hash, salt, hash_algorithm) VALUES (?1, ?2, ?3, ?4)");
    if (!q) return std::move(q).error();
    q->bind(1, username).bind(2, password_hash).bind(3, salt).bind(4, hash_algorithm);
    if (auto s = q->run(); !s) return std::move(s).error();
    // SQLite keeps this id per connection, so it must be read before another insert runs on the
    // same one.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn()));
}

Result<std::optional<User>> Database::get_user(std::string_view username) {
    auto q =
        Query::prepare(conn(),
                       "SELECT id, username, password_hash, salt, hash_algorithm, created_at, last_login "
                       "FROM users WHERE username = ?1");
    if (!q) return std::move(q).error();
    q->bind(1, username);
    return read_first(*q, &Database::map_user);
}

Result<std::optional<std::string>> Database::get_password_hash(std::int64_t user_id) {
    auto q = Query::prepare(conn(), "SELECT password_hash FROM users WHERE id = ?1");
    if (!q) return std::move(q).error();
    q->bind(1, user_id);
    return read_first<std::string>(*q, [](sqlite3_stmt* row) -> Result<std::string> {
        RowReader r(row);
        std::string hash = r.text(0);
        if (r.error()) return *r.error();
        return hash;
    });
}

// Hash, salt and algorithm change in one statement, so a row cannot end up with a new hash beside
// the old salt.
Status Database::update_password(std::int64_t user_id, std::string_view password_hash, std::string_view salt,
                                 std::string_view hash_algorithm) {
    auto q = Query::prepare(
        conn(), "UPDATE users SET password_hash = ?1, salt = ?2, hash_algorithm = ?3 WHERE id = ?4");
    if (!q) return std::move(q).error();
    return q->bind(1, password_hash).bind(2, salt).bind(3, hash_algorithm).bind(4, user_id).run();
}

Status Database::update_username(std::int64_t user_id, std::string_view new_username) {
    // Counts Unicode scalar values, not bytes: "éa" takes 3 bytes but counts as 2 and is refused.
    // The check comes before the database is touched.
    if (platform::count_scalar_values(new_username) < 3)
        return Error("Le nom d'utilisateur doit contenir au moins 3 caractères");
    auto q = Query::prepare(conn(), "UPDATE users SET username = ?1 WHERE id = ?2");
    if (!q) return std::move(q).error();
    return q->bind(1, new_username).bind(2, user_id).run();
}

Status Database::update_last_login(std::int64_t user_id) {
    // SQLite's datetime('now') gives UTC to the second with a space before the time, a form that
    // rfc3339_from_stored reads.
    auto q = Query::prepare(conn(), "UPDATE users SET last_login = datetime('now') WHERE id = ?1");
    if (!q) return std::move(q).error();
    return q->bind(1, user_id).run();
}

}  // namespace database
