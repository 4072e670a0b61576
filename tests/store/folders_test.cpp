/*
 * Exercises the folder commands through a Harness with a logged-in user: creating, listing,
 * renaming, collapsing, ordering and deleting. The tests keep the ids that create_folder answers
 * and use them as parents, as targets and in planted SQL. Listings are compared whole, because
 * their order is part of the contract: display_order first, then the name. The last tests use
 * exec_sql to provoke a failure midway and to store column values that the commands do not write
 * themselves.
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

// Keeps the order of the list, so comparing the result also checks the sorting.
std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f["name"]);
    return out;
}

TEST(Folders, CreateListRenameToggle) {
    Harness h;
    const Json user = h.login_new_user();
    const Json a = h.ok("create_folder", {{"name", "a"}});
    const Json b = h.ok("create_folder", {{"name", "B"}, {"parentId", nullptr}});
    h.ok("create_folder", {{"name", "a"}});  // the root does not hold names unique
    const Json empty = h.ok("create_folder", {{"name", ""}});
    const Json child = h.ok("create_folder", {{"name", "child"}, {"parentId", a}});

    const Json root = h.ok("get_folders");
    // A missing parentId and a null one both mean the root.
    EXPECT_EQ(root, h.ok("get_folders", {{"parentId", nullptr}}));
    // With display orders equal the names decide, compared by byte: the empty name first, then "B"
    // (0x42) before "a" (0x61).
    EXPECT_EQ(names(root), (std::vector<std::string>{"", "B", "a", "a"}));
    const Json first = root[1];
    std::vector<std::string> keys;
    for (auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "name", "parent_id", "is_expanded",
                                              "created_at", "display_order"}));
    EXPECT_EQ(first["id"], b);
    EXPECT_EQ(first["user_id"], user["id"]);
    EXPECT_TRUE(first["parent_id"].is_null());
    EXPECT_EQ(first["is_expanded"], true);
    EXPECT_EQ(first["display_order"], 0);

    const Json children = h.ok("get_folders", {{"parentId", a}});
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0]["parent_id"], a);
    EXPECT_EQ(h.ok("get_folders", {{"parentId", child}}), Json::array());

    // SQLite treats NULLs as distinct in a UNIQUE constraint, so two root folders may share a name
    // while two folders under one parent may not. "Child" beside "child" is allowed because the
    // comparison respects case.
    const std::string unique = "UNIQUE constraint failed: folders.user_id, folders.name, folders.parent_id";
    EXPECT_EQ(h.fails("create_folder", {{"name", "child"}, {"parentId", a}}), unique);
    const Json other = h.ok("create_folder", {{"name", "Child"}, {"parentId", a}});
    EXPECT_EQ(h.fails("rename_folder", {{"folderId", other}, {"newName", "child"}}), unique);
    EXPECT_EQ(h.fails("create_folder", {{"name", "x"}, {"parentId", 999}}), "FOREIGN KEY constraint failed");

    // The spaces are kept, which moves this folder to the front, a space (0x20) sorting before
    // letters.
    h.ok("rename_folder", {{"folderId", empty}, {"newName", " spaced "}});
    h.ok("toggle_folder_expanded", {{"folderId", a}, {"isExpanded", false}});
    // An id that matches no folder is not an error for rename, toggle or delete: nothing changes
    // and the call succeeds.
    h.ok("rename_folder", {{"folderId", 999}, {"newName", "nobody"}});
    h.ok("toggle_folder_expanded", {{"folderId", 999}, {"isExpanded", false}});
    h.ok("delete_folder", {{"folderId", 999}});
    const Json after = h.ok("get_folders");
    EXPECT_EQ(names(after), (std::vector<std::string>{" spaced ", "B", "a", "a"}));
    // Two folders are named "a", so the check goes by id: the one toggled is collapsed and its
    // namesake stays expanded.
    for (const auto& f : after) EXPECT_EQ(f["is_expanded"], f["id"] != a);
    EXPECT_EQ(names(h.ok("get_folders", {{"parentId", a}})), (std::vector<std::string>{"Child", "child"}));
}

TEST(Folders, DeleteTakesSubfoldersAndMovesSessionsToTheRoot) {
    Harness h;
    h.login_new_user();
    const Json top = h.ok("create_folder", {{"name", "top"}});
    const Json sub = h.ok("create_folder", {{"name", "sub"}, {"parentId", top}});
    h.ok("create_folder", {{"name", "kept"}});
    // The session sits two levels down, so deleting "top" must first reach "sub" and then release
    // the session.
    const Json id = h.ok("save_session", session_args("deep", {{"folderId", sub}, {"password", "pw"}}));
    // The order 4 differs from a default of 0, so the comparison after the delete would show it
    // being reset.
    h.ok("update_sessions_order", {{"sessionOrders", {{id, 4}}}});
    const Json before = h.ok("get_sessions")[0];

    h.ok("delete_folder", {{"folderId", top}});
    EXPECT_EQ(names(h.ok("get_folders")), std::vector<std::string>{"kept"});
    EXPECT_EQ(h.ok("get_folders", {{"parentId", sub}}), Json::array());
    // An unknown parent also lists as empty, so the listing above does not prove that the
    // subfolder is gone. The foreign key failure does.
    EXPECT_EQ(h.fails("create_folder", {{"name", "x"}, {"parentId", sub}}), "FOREIGN KEY constraint failed");
    // Everything but folder_id must equal the record taken before the delete, so the whole list is
    // compared with an edited copy.
    Json expected = before;
    expected["folder_id"] = nullptr;
    EXPECT_EQ(h.ok("get_sessions"), Json::array({expected}));
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", id}})["password"], "pw");
}

TEST(Folders, OrderUpdatesApplyAllOrNothing) {
    Harness h;
    h.login_new_user();
    const Json a = h.ok("create_folder", {{"name", "a"}});
    const Json b = h.ok("create_folder", {{"name", "B"}});
    const Json c = h.ok("create_folder", {{"name", "c"}});
    h.ok("update_folders_order", {{"folderOrders", Json::array()}});
    // The folder c appears twice and its last entry wins: a=1, B=2, c=3. Had the first entry held,
    // c would lead the list with 0. The unknown id 12345 is passed over.
    h.ok("update_folders_order", {{"folderOrders", {{c, 0}, {a, 1}, {b, 2}, {12345, 0}, {c, 3}}}});
    EXPECT_EQ(names(h.ok("get_folders")), (std::vector<std::string>{"a", "B", "c"}));

    // The trigger makes one update fail partway. Being TEMP it exists only on the connection that
    // created it, so exec_sql has to share the commands' connection.
    exec_sql(h,
             "CREATE TEMP TRIGGER refuse_order BEFORE UPDATE OF display_order ON folders WHEN "
             "NEW.display_order < 0 "
             "BEGIN SELECT RAISE(ABORT, 'negative order'); END");
    // The negative order comes last, after c=0 and b=1 have gone through. Without a rollback the
    // list would read c, B, a.
    EXPECT_EQ(h.fails("update_folders_order", {{"folderOrders", {{c, 0}, {b, 1}, {a, -1}}}}),
              "negative order");
    EXPECT_EQ(names(h.ok("get_folders")), (std::vector<std::string>{"a", "B", "c"}));
}

TEST(Folders, RowReaders) {
    Harness h;
    h.login_new_user();
    const Json a = h.ok("create_folder", {{"name", "a"}});
    const Json b = h.ok("create_folder", {{"name", "b"}});
    const Json c = h.ok("create_folder", {{"name", "c"}});
    // These values cover the reader's cases: NULL counts as expanded, 0 as collapsed, and any
    // other integer, here 2, as expanded.
    exec_sql(h, "UPDATE folders SET is_expanded = NULL WHERE id = " + a.dump());
    exec_sql(h, "UPDATE folders SET is_expanded = 0 WHERE id = " + b.dump());
    exec_sql(h, "UPDATE folders SET is_expanded = 2, created_at = '2026-01-02 03:04:05.250' WHERE id = " +
                    c.dump());
    const Json list = h.ok("get_folders");
    EXPECT_EQ(list[0]["is_expanded"], true);
    EXPECT_EQ(list[1]["is_expanded"], false);
    EXPECT_EQ(list[2]["is_expanded"], true);
    // The fraction of a second is kept when the stored time is turned into the T and Z form.
    EXPECT_EQ(list[2]["created_at"], "2026-01-02T03:04:05.250Z");

    // SQLite stores text that is not a number as text even in an integer column. One such row
    // fails the whole listing, with the column named, instead of being skipped.
    exec_sql(h, "UPDATE folders SET is_expanded = 'yes' WHERE id = " + c.dump());
    EXPECT_EQ(h.fails("get_folders"), "Invalid column is_expanded: expected integer, found text");
}

}  // namespace
