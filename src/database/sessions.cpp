/*
 * Stores and loads the saved sessions of a user. Reads share one column list, built into a query
 * by select_sessions and turned into SshSession by map_session. Writes of a whole session pass
 * SessionFields through bind_fields, which insert and update share, so their parameter numbers
 * must agree. Methods that set a folder check its owner before writing, and those changing an
 * existing session check the session's owner before that. The sealed secrets pass through as plain
 * bytes; nothing here opens them.
 */
#include <sqlite3.h>

#include "database/database.hpp"
#include "database/row_reader.hpp"
#include "database/statement.hpp"

namespace database {

namespace {

// The order here fixes the positions 0 to 15 read by map_session. The trailing space lets a WHERE
// clause be appended directly.
constexpr const char* session_columns =
    "SELECT id, user_id, folder_id, name, session_type, host, port, username, auth_type, encrypted_password, "
    "encrypted_key, key_passphrase, description, created_at, last_used, display_order FROM ssh_sessions ";

std::string select_sessions(const char* condition) {
    return std::string(session_columns) + condition;
}

// Insert and update both number the owner ?1 and the written columns ?2 to ?12.
void bind_fields(Query& q, std::int64_t user_id, const SessionFields& f) {
    // An empty optional is bound as NULL, so an update with no description clears the stored one
    // instead of keeping it. Bind errors are not answered here; they surface when the caller runs
    // the query.
    q.bind(1, user_id)
        .bind(2, f.folder_id)
        .bind(3, f.name)
        .bind(4, f.session_type)
        .bind(5, f.host)
        .bind(6, std::int64_t{f.port})
        .bind(7, f.username)
        .bind(8, f.auth_type)
        .bind(9, f.encrypted_password)
        .bind(10, f.encrypted_key)
        .bind(11, f.key_passphrase)
        .bind(12, f.description);
}

}  // namespace

Result<SshSession> Database::map_session(sqlite3_stmt* row) {
    RowReader r(row);
    SshSession s;
    s.id = r.integer(0);
    s.user_id = r.integer(1);
    s.folder_id = r.opt_integer(2);
    s.name = r.text(3);
    // A NULL session_type reads as "ssh", while any class other than text still fails the row.
    s.session_type = r.text_or(4, "ssh");
    s.host = r.text(5);
    // The program writes only 0 to 65535; the low 16 bits are the port.
    s.port = static_cast<std::uint16_t>(r.integer(6) & 0xFFFF);
    s.username = r.text(7);
    s.auth_type = r.text(8);
    // NULL becomes none and a zero-length blob becomes an empty Blob, so the two stay apart when
    // written back through bind_fields.
    s.encrypted_password = r.opt_blob(9);
    s.encrypted_key = r.opt_blob(10);
    s.key_passphrase = r.opt_blob(11);
    s.description = r.opt_text(12);
    s.created_at = r.timestamp(13);
    s.last_used = r.opt_timestamp(14);
    s.display_order = r.integer(15);
    // Must come after the last read: a bad display_order in column 15 fails the row just as a bad
    // id does.
    if (r.error()) return *r.error();
    return s;
}

// The step itself is the answer: true when a row matched, false at the end. It lets callers stop
// quietly on a session that isn't the user's, before a folder check could turn that into an error.
Result<bool> Database::owns_session(std::int64_t user_id, std::int64_t session_id) {
    auto q = Query::prepare(conn(), "SELECT 1 FROM ssh_sessions WHERE id = ?1 AND user_id = ?2");
    if (!q) return std::move(q).error();
    return q->bind(1, session_id).bind(2, user_id).next();
}

// Sessions of all folders come in one list; folder_id tells where each belongs, none being outside
// any folder.
Result<std::vector<SshSession>> Database::get_all_sessions(std::int64_t user_id) {
    auto q = Query::prepare(conn(), select_sessions("WHERE user_id = ?1 ORDER BY display_order, name"));
    if (!q) return std::move(q).error();
    q->bind(1, user_id);
    return read_all(*q, &Database::map_session);
}

Result<std::optional<SshSession>> Database::get_session(std::int64_t user_id, std::int64_t session_id) {
    auto q = Query::prepare(conn(), select_sessions("WHERE id = ?1 AND user_id = ?2"));
    if (!q) return std::move(q).error();
    q->bind(1, session_id).bind(2, user_id);
    return read_first(*q, &Database::map_session);
}

Result<std::int64_t> Database::create_session(std::int64_t user_id, const SessionFields& f) {
    // Checked before the insert, so a refused folder leaves no row behind. A session without a
    // folder needs no check.
    if (f.folder_id)
        if (auto s = require_own_folder(user_id, *f.folder_id); !s) return std::move(s).error();
    auto q =
        Query::prepare(conn(),
                       "INSERT INTO ssh_sessions (user_id, folder_id, name, session_type, host, port, "
                       "username, auth_type, encrypted_password, encrypted_key, key_passphrase, description) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!q) return std::move(q).error();
    bind_fields(*q, user_id, f);
    if (auto s = q->run(); !s) return std::move(s).error();
    // Read straight after the insert, because a later insert on this connection would replace the
    // value.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn()));
}

Status Database::update_session(std::int64_t user_id, std::int64_t session_id, const SessionFields& f) {
    // The session is checked before the folder, and the order shows in the result: for another
    // user's session 8 and a missing folder 99 this succeeds without writing, where the reverse
    // order would answer the foreign key error.
    auto owned = owns_session(user_id, session_id);
    if (!owned) return std::move(owned).error();
    if (!*owned) return {};
    if (f.folder_id)
        if (auto s = require_own_folder(user_id, *f.folder_id); !s) return s;
    // ?2 to ?12 match the insert, so bind_fields serves both. ?1, a written value there, only
    // filters here, and ?13 adds the session id.
    auto q = Query::prepare(
        conn(),
        "UPDATE ssh_sessions SET folder_id = ?2, name = ?3, session_type = ?4, host = ?5, "
        "port = ?6, username = ?7, auth_type = ?8, encrypted_password = ?9, encrypted_key = ?10, "
        "key_passphrase = ?11, description = ?12 WHERE id = ?13 AND user_id = ?1");
    if (!q) return std::move(q).error();
    bind_fields(*q, user_id, f);
    return q->bind(13, session_id).run();
}

Status Database::delete_session(std::int64_t user_id, std::int64_t session_id) {
    auto q = Query::prepare(conn(), "DELETE FROM ssh_sessions WHERE id = ?1 AND user_id = ?2");
    if (!q) return std::move(q).error();
    return q->bind(1, session_id).bind(2, user_id).run();
}

Status Database::move_session_to_folder(std::int64_t user_id, std::int64_t session_id,
                                        std::optional<std::int64_t> folder_id) {
    auto owned = owns_session(user_id, session_id);
    if (!owned) return std::move(owned).error();
    if (!*owned) return {};
    if (folder_id)
        if (auto s = require_own_folder(user_id, *folder_id); !s) return s;
    // Only folder_id changes; none is bound as NULL and takes the session out of its folder. The
    // numbering is this statement's own and doesn't follow bind_fields.
    auto q = Query::prepare(conn(), "UPDATE ssh_sessions SET folder_id = ?1 WHERE id = ?2 AND user_id = ?3");
    if (!q) return std::move(q).error();
    return q->bind(1, folder_id).bind(2, session_id).bind(3, user_id).run();
}

Status Database::update_sessions_order(std::int64_t user_id, const OrderList& orders) {
    return update_orders("UPDATE ssh_sessions SET display_order = ?1 WHERE id = ?2 AND user_id = ?3", user_id,
                         orders);
}

Status Database::update_session_secrets(std::int64_t user_id, std::int64_t session_id,
                                        const SessionSecrets& secrets) {
    // All three columns are overwritten, and none stores NULL, so a caller changing one secret
    // must pass the other two as well. The WHERE clause alone guards ownership, since no folder is
    // involved.
    auto q = Query::prepare(conn(),
                            "UPDATE ssh_sessions SET encrypted_password = ?1, encrypted_key = ?2, "
                            "key_passphrase = ?3 WHERE id = ?4 AND user_id = ?5");
    if (!q) return std::move(q).error();
    return q->bind(1, secrets.encrypted_password)
        .bind(2, secrets.encrypted_key)
        .bind(3, secrets.key_passphrase)
        .bind(4, session_id)
        .bind(5, user_id)
        .run();
}

}  // namespace database
