/*
 * Reads and writes the folder tree, one row per folder with parent_id pointing at the folder above
 * it. Lists go from a Query through read_all and map_folder into Folder values. Changes put the
 * owner's id in the WHERE clause, so the ownership test and the write are one statement. An insert
 * has no row to filter on, so create_folder asks require_own_folder about the parent first; the
 * session methods use that same check.
 */
#include <sqlite3.h>

#include "database/database.hpp"
#include "database/row_reader.hpp"
#include "database/statement.hpp"

namespace database {

// The positions 0 to 6 follow the SELECT lists of get_folders and get_all_folders, so a column
// added or moved there must change here too.
Result<Folder> Database::map_folder(sqlite3_stmt* row) {
    RowReader r(row);
    Folder f;
    f.id = r.integer(0);
    f.user_id = r.integer(1);
    f.name = r.text(2);
    f.parent_id = r.opt_integer(3);
    f.is_expanded = r.flag_default_true(4);
    f.created_at = r.timestamp(5);
    f.display_order = r.integer(6);
    // The reader keeps its first error while the reads go on, so this one test covers all seven
    // columns.
    if (r.error()) return *r.error();
    return f;
}

Status Database::require_own_folder(std::int64_t user_id, std::int64_t folder_id) {
    auto q = Query::prepare(conn(), "SELECT 1 FROM folders WHERE id = ?1 AND user_id = ?2");
    if (!q) return std::move(q).error();
    auto row = q->bind(1, folder_id).bind(2, user_id).next();
    if (!row) return std::move(row).error();
    // No row means either a missing folder or another user's, and both get the same text, so a
    // caller can't tell them apart.
    if (!*row) return Error(foreign_key_failed_text);
    return {};
}

Result<std::vector<Folder>> Database::get_folders(std::int64_t user_id,
                                                  std::optional<std::int64_t> parent_id) {
    // In SQL "parent_id = NULL" matches no row, so the top level needs its own text with IS NULL.
    auto q = Query::prepare(
        conn(), parent_id
                    ? "SELECT id, user_id, name, parent_id, is_expanded, created_at, display_order FROM "
                      "folders WHERE user_id = ?1 AND parent_id = ?2 ORDER BY display_order, name"
                    : "SELECT id, user_id, name, parent_id, is_expanded, created_at, display_order FROM "
                      "folders WHERE user_id = ?1 AND parent_id IS NULL ORDER BY display_order, name");
    if (!q) return std::move(q).error();
    q->bind(1, user_id);
    // The top-level text has no ?2; binding it there would fail and the first step would report
    // it.
    if (parent_id) q->bind(2, *parent_id);
    return read_all(*q, &Database::map_folder);
}

// Gives all levels as one flat list, in which a child may come before its parent.
Result<std::vector<Folder>> Database::get_all_folders(std::int64_t user_id) {
    // Rows that tie on order and name come in id order, as they do from get_folders.
    auto q =
        Query::prepare(conn(),
                       "SELECT id, user_id, name, parent_id, is_expanded, created_at, display_order FROM "
                       "folders WHERE user_id = ?1 ORDER BY display_order, name, id");
    if (!q) return std::move(q).error();
    q->bind(1, user_id);
    return read_all(*q, &Database::map_folder);
}

Result<std::int64_t> Database::create_folder(std::int64_t user_id, std::string_view name,
                                             std::optional<std::int64_t> parent_id) {
    if (parent_id)
        if (auto s = require_own_folder(user_id, *parent_id); !s) return std::move(s).error();
    // The columns left out, such as display_order, take the table's defaults.
    auto q = Query::prepare(conn(), "INSERT INTO folders (user_id, name, parent_id) VALUES (?1, ?2, ?3)");
    if (!q) return std::move(q).error();
    if (auto s = q->bind(1, user_id).bind(2, name).bind(3, parent_id).run(); !s) return std::move(s).error();
    // The row id is kept per connection, so it must be read before another insert runs on it.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn()));
}

Status Database::delete_folder(std::int64_t user_id, std::int64_t folder_id) {
    auto q = Query::prepare(conn(), "DELETE FROM folders WHERE id = ?1 AND user_id = ?2");
    if (!q) return std::move(q).error();
    return q->bind(1, folder_id).bind(2, user_id).run();
}

Status Database::rename_folder(std::int64_t user_id, std::int64_t folder_id, std::string_view name) {
    auto q = Query::prepare(conn(), "UPDATE folders SET name = ?1 WHERE id = ?2 AND user_id = ?3");
    if (!q) return std::move(q).error();
    return q->bind(1, name).bind(2, folder_id).bind(3, user_id).run();
}

Status Database::update_folder_expanded(std::int64_t user_id, std::int64_t folder_id, bool is_expanded) {
    auto q = Query::prepare(conn(), "UPDATE folders SET is_expanded = ?1 WHERE id = ?2 AND user_id = ?3");
    if (!q) return std::move(q).error();
    // Stored as 1 or 0, which flag_default_true reads back as "not 0".
    return q->bind(1, std::int64_t{is_expanded ? 1 : 0}).bind(2, folder_id).bind(3, user_id).run();
}

// The pairs (7, 1) and (4, 2) list folder 7 before folder 4, since the lists sort upward by
// display_order.
Status Database::update_folders_order(std::int64_t user_id, const OrderList& orders) {
    return update_orders("UPDATE folders SET display_order = ?1 WHERE id = ?2 AND user_id = ?3", user_id,
                         orders);
}

}  // namespace database
