// export_sessions and import_sessions: every folder and saved session of the login, in and out of
// a file sealed under a password of its own. Secrets travel in clear inside the sealed JSON, so
// export opens them under the login's data key and import seals them again under the importer's.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/handlers.hpp"
#include "commands/login_state.hpp"
#include "crypto/crypto_manager.hpp"
#include "database/database.hpp"
#include "export_format/export_file.hpp"
#include "export_format/export_json.hpp"
#include "export_format/folder_tree.hpp"

namespace commands {

using base::Result;
using bridge::Answer;
using crypto::CryptoManager;
using database::Database;
using database::Folder;
using export_format::build_folder_paths;
using export_format::ExportData;
using export_format::ExportFolder;
using export_format::ExportSession;
using export_format::get_all_folders_recursive;
using export_format::open_export_file;
using export_format::read_export_json;
using export_format::seal_export_file;
using export_format::wipe_text;
using export_format::write_export_json;

namespace {

// Given both to copy_login and to lock_db_with_current_key, so the two steps answer a missing
// login with the same text.
constexpr const char* export_not_logged_in_text = "Non connecté";

// Looks up an optional key; no key and a key the map lacks both give nullopt. Export uses it from
// folder id to path, import from path to folder id, so a reference that leads nowhere becomes "no
// folder" instead of an error.
template <class Map, class Key>
std::optional<typename Map::mapped_type> find_in(const Map& map, const std::optional<Key>& key) {
    if (!key) return std::nullopt;
    const auto found = map.find(*key);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// Opens one stored secret into the record; NULL stays absent.
base::Status open_secret(const std::optional<database::Blob>& sealed, const crypto::DataKey& key,
                         std::optional<std::string>& out) {
    if (!sealed) return {};
    auto opened = CryptoManager::decrypt(*sealed, key);
    if (!opened) return base::Error("Échec du déchiffrement: " + opened.error().message());
    out = std::move(*opened);
    wipe_text(*opened);  // a short text is copied, not moved
    return {};
}

// The counterpart of open_secret. Absence is written out by resetting `out`, while empty text is
// sealed like any other, so the two stay distinct through an export and an import.
base::Status seal_secret(const std::optional<std::string>& plain, const crypto::DataKey& key,
                         std::optional<database::Blob>& out) {
    if (!plain) {
        out.reset();
        return {};
    }
    auto sealed = CryptoManager::encrypt(*plain, key);
    if (!sealed) return base::Error("Échec du chiffrement: " + sealed.error().message());
    out = std::move(*sealed);
    return {};
}

Answer export_sessions(app::AppState& state, const bridge::Args& args) {
    auto login = copy_login(state, export_not_logged_in_text);
    if (!login) return Answer::fail(login.error());
    const std::string& password = args.text("password");

    // Held until the function returns, so sessions and folders are read under one lock and match
    // each other. The data key is first used after this call.
    auto db = lock_db_with_current_key(state, *login, export_not_logged_in_text);
    if (!db) return Answer::fail(db.error());
    const auto sessions = (*db)->get_all_sessions(login->user_id);
    if (!sessions) return Answer::fail(sessions.error());
    const auto folders = get_all_folders_recursive(**db, login->user_id);
    if (!folders) return Answer::fail(folders.error());
    const auto paths = build_folder_paths(*folders);

    ExportData data{"1.0", {}, {}};
    for (const Folder& folder : *folders) {
        // A folder is stored as its own name plus its parent's path, since ids mean nothing to
        // another database. A folder "Prod" under "Work" becomes name "Prod" with parent path
        // "Work"; import joins them again to "Work/Prod".
        data.folders.push_back(
            ExportFolder{folder.name, find_in(paths, folder.parent_id), folder.display_order});
    }
    for (const database::SshSession& stored : *sessions) {
        // The reference is good for this round only: the next emplace_back may move the vector's
        // elements.
        ExportSession& out = data.sessions.emplace_back();
        out.name = stored.name;
        out.session_type = stored.session_type;
        out.host = stored.host;
        out.port = stored.port;
        out.username = stored.username;
        out.auth_type = stored.auth_type;
        for (const auto& [sealed, opened] : {std::pair{&stored.encrypted_password, &out.password},
                                             std::pair{&stored.encrypted_key, &out.private_key},
                                             std::pair{&stored.key_passphrase, &out.passphrase}}) {
            // One secret that does not open fails the whole export, unlike
            // get_session_credentials, which answers null for that field and carries on.
            if (auto s = open_secret(*sealed, login->data_key, *opened); !s) return Answer::fail(s.error());
        }
        out.folder_path = find_in(paths, stored.folder_id);
        out.order = stored.display_order;
    }

    std::string json = write_export_json(data);
    auto file = seal_export_file(json, password);
    // Wiped before the result is looked at, so the clear JSON is cleared whether or not the
    // sealing worked.
    wipe_text(json);
    if (!file) return Answer::fail(file.error());
    return Answer::of(bridge::bytes_json(*file));
}

// Merges a sealed file into the login's records. Folders come first because sessions find their
// folder through folder_by_path; the orders come last, once each record has an id.
Answer import_sessions(app::AppState& state, const bridge::Args& args) {
    auto login = copy_login(state, export_not_logged_in_text);
    if (!login) return Answer::fail(login.error());
    const std::int64_t user_id = login->user_id;

    // Opening and parsing come before the database is locked, so a wrong password or malformed
    // JSON ends the call with no record touched.
    auto plain = open_export_file(args.bytes("encryptedData"), args.text("password"));
    if (!plain) return Answer::fail(plain.error());
    auto read = read_export_json(*plain);
    // As in export, the clear text is wiped before a parse error can return.
    wipe_text(*plain);
    if (!read) return Answer::fail("Format JSON invalide: " + read.error().message());
    const ExportData& data = *read;

    auto db = lock_db_with_current_key(state, *login, export_not_logged_in_text);
    if (!db) return Answer::fail(db.error());
    // The sessions as they stood before the import: records match these only, never one that this
    // import created.
    const auto existing = (*db)->get_all_sessions(user_id);
    if (!existing) return Answer::fail(existing.error());
    const auto folders = get_all_folders_recursive(**db, user_id);
    if (!folders) return Answer::fail(folders.error());

    // Of two existing folders with one path, the later in the walk is the one meant.
    std::map<std::string, std::int64_t> folder_by_path;
    auto existing_paths = build_folder_paths(*folders);
    // The path is moved out of existing_paths, which is not read again. at() throws on a missing
    // id, so this relies on build_folder_paths giving each folder a path.
    for (const Folder& folder : *folders) folder_by_path[std::move(existing_paths.at(folder.id))] = folder.id;

    database::OrderList folder_orders;
    for (const ExportFolder& record : data.folders) {
        const std::string path = record.parent_path ? *record.parent_path + "/" + record.name : record.name;
        // A folder already known by its path is kept and only its order is noted. Folders created
        // below join the map too, so a second record with the same path reuses the first one's
        // folder.
        if (const auto found = folder_by_path.find(path); found != folder_by_path.end()) {
            folder_orders.emplace_back(found->second, record.order);
            continue;
        }
        // A parent must come before its children in the file. If "Work/Prod" came before "Work",
        // the lookup would find no parent and the folder would be created without one.
        const auto created =
            (*db)->create_folder(user_id, record.name, find_in(folder_by_path, record.parent_path));
        if (!created) return Answer::fail(created.error());
        folder_by_path[path] = *created;
        folder_orders.emplace_back(*created, record.order);
    }

    database::OrderList session_orders;
    for (const ExportSession& record : data.sessions) {
        database::SessionFields fields;
        for (const auto& [plain_secret, sealed] : {std::pair{&record.password, &fields.encrypted_password},
                                                   std::pair{&record.private_key, &fields.encrypted_key},
                                                   std::pair{&record.passphrase, &fields.key_passphrase}}) {
            if (auto s = seal_secret(*plain_secret, login->data_key, *sealed); !s)
                return Answer::fail(s.error());
        }
        // A session whose path is not in the map is saved without a folder.
        fields.folder_id = find_in(folder_by_path, record.folder_path);
        fields.name = record.name;
        fields.session_type = record.session_type;
        fields.host = record.host;
        fields.port = record.port;
        fields.username = record.username;
        fields.auth_type = record.auth_type;
        // Descriptions do not travel: export_sessions copies none, so the fields carry none, for a
        // matched session as well as a new one.
        fields.description = std::nullopt;

        // Only the exact name counts, not host or user, and the first match wins. With one
        // existing "web", two records named "web" both update it, the later one last; with none
        // existing, they create two sessions.
        const auto match = std::find_if(existing->begin(), existing->end(),
                                        [&](const database::SshSession& s) { return s.name == record.name; });
        std::int64_t id = 0;
        if (match != existing->end()) {
            id = match->id;
            if (auto s = (*db)->update_session(user_id, id, fields); !s) return Answer::fail(s.error());
        } else {
            auto created = (*db)->create_session(user_id, fields);
            if (!created) return Answer::fail(created.error());
            id = *created;
        }
        session_orders.emplace_back(id, record.order);
    }

    // The lists hold just the folders and sessions named in the file; others get no entry here.
    if (auto s = (*db)->update_folders_order(user_id, folder_orders); !s) return Answer::fail(s.error());
    if (auto s = (*db)->update_sessions_order(user_id, session_orders); !s) return Answer::fail(s.error());
    // Counts session records, whether updated or created, and no folders: 2 updated and 3 created
    // answer 5.
    return Answer::of(bridge::Json(session_orders.size()));
}

}  // namespace

// Both handlers keep a reference to `state`, which must outlive the table.
void add_session_export_handlers(bridge::HandlerTable& table, app::AppState& state) {
    table.pool["export_sessions"] = [&state](const bridge::Args& args) {
        return export_sessions(state, args);
    };
    table.pool["import_sessions"] = [&state](const bridge::Args& args) {
        return import_sessions(state, args);
    };
}

}  // namespace commands
