/*
 * Registers the pool commands that list, create, delete, rename, expand and reorder a user's
 * folders. Each handler takes the login and the database through `with_login_and_db`, makes one
 * store call while both are locked, and turns its result into an answer. The account id comes from
 * the login and not from the page's arguments.
 */
#include "commands/handlers.hpp"
#include "commands/login_state.hpp"
#include "commands/records_json.hpp"

namespace commands {

using bridge::Answer;
using bridge::Args;
using database::Database;

// The handlers keep a reference to `state`, which must therefore outlive the table. The inner
// lambdas may hold `a` by reference because they run before the outer handler returns.
void add_folder_handlers(bridge::HandlerTable& table, app::AppState& state) {
    table.pool["get_folders"] = [&state](const Args& a) {
        return with_login_and_db(state, [&a](const app::LoggedInUser& login, Database& db) {
            auto folders = db.get_folders(login.user.id, a.opt_i64("parentId"));
            if (!folders) return Answer::fail(folders.error());
            bridge::Json out = bridge::Json::array();
            for (const auto& f : *folders) out.push_back(folder_json(f));
            return Answer::of(std::move(out));
        });
    };
    table.pool["create_folder"] = [&state](const Args& a) {
        return with_login_and_db(state, [&a](const app::LoggedInUser& login, Database& db) {
            // The answer is the new folder's id, which the page can use in later calls as
            // `folderId` or `parentId`.
            auto id = db.create_folder(login.user.id, a.text("name"), a.opt_i64("parentId"));
            return id ? Answer::of(*id) : Answer::fail(id.error());
        });
    };
    table.pool["delete_folder"] = [&state](const Args& a) {
        return with_login_and_db(state, [&a](const app::LoggedInUser& login, Database& db) {
            return answer_status(db.delete_folder(login.user.id, a.i64("folderId")));
        });
    };
    table.pool["rename_folder"] = [&state](const Args& a) {
        return with_login_and_db(state, [&a](const app::LoggedInUser& login, Database& db) {
            return answer_status(db.rename_folder(login.user.id, a.i64("folderId"), a.text("newName")));
        });
    };
    table.pool["toggle_folder_expanded"] = [&state](const Args& a) {
        return with_login_and_db(state, [&a](const app::LoggedInUser& login, Database& db) {
            return answer_status(
                db.update_folder_expanded(login.user.id, a.i64("folderId"), a.boolean("isExpanded")));
        });
    };
    table.pool["update_folders_order"] = [&state](const Args& a) {
        return with_login_and_db(state, [&a](const app::LoggedInUser& login, Database& db) {
            return answer_status(db.update_folders_order(login.user.id, a.pairs("folderOrders")));
        });
    };
}

}  // namespace commands
