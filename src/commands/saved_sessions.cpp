/*
 * Answers the page's calls that list, save, update, delete, move and order saved sessions, and the
 * one that hands back a session's secrets. A write goes from the call's arguments through
 * session_fields, which seals the secrets under the login's data key, and sealed_write then locks
 * the database and runs the one step that differs between create and update. Credentials take the
 * reverse path: the login and the record are copied out, the database is let go, and each secret
 * is opened on its own.
 */
#include <optional>
#include <string>

#include "commands/handlers.hpp"
#include "commands/login_state.hpp"
#include "commands/records_json.hpp"
#include "crypto/crypto_manager.hpp"

namespace commands {

namespace {

using bridge::Answer;
using bridge::Args;
using crypto::CryptoManager;
using database::Database;

// Seals a present secret; an absent one stays absent (NULL), the empty text is sealed like any.
base::Result<std::optional<database::Blob>> seal(const std::optional<std::string>& secret,
                                                 const crypto::DataKey& key) {
    // The optional is spelled out so that the Result is a success holding nothing, not a failure.
    if (!secret) return std::optional<database::Blob>();
    auto sealed = CryptoManager::encrypt(*secret, key);
    if (!sealed) return std::move(sealed).error();
    return std::optional<database::Blob>(std::move(sealed).value());
}

// The eleven session arguments, secrets sealed in the order password, key, passphrase.
base::Result<database::SessionFields> session_fields(const Args& a, const crypto::DataKey& key) {
    database::SessionFields f;
    f.name = a.text("name");
    f.session_type = a.text("sessionType");
    f.host = a.text("host");
    f.port = a.u16("port");
    f.username = a.text("username");
    f.auth_type = a.text("authType");
    // Pairs each argument name with the field that receives it; the page's "key" lands in
    // encrypted_key. The first secret that fails to seal ends the call, so no half-filled record
    // is returned.
    for (auto [secret, out] :
         {std::pair{"password", &f.encrypted_password}, std::pair{"key", &f.encrypted_key},
          std::pair{"passphrase", &f.key_passphrase}}) {
        auto sealed = seal(a.opt_text(secret), key);
        if (!sealed) return std::move(sealed).error();
        *out = std::move(sealed).value();
    }
    f.description = a.opt_text("description");
    f.folder_id = a.opt_i64("folderId");
    return f;
}

// save_session and update_session seal while holding current_user, before db is locked.
template <class Write>
Answer sealed_write(app::AppState& state, const Args& a, Write&& write) {
    return with_login(state, [&](const app::LoggedInUser& login) {
        auto fields = session_fields(a, login.data_key);
        if (!fields) return Answer::fail(fields.error());
        // Taken inside the login callback, which fixes the order current_user, then db.
        // load_target in the SFTP commands uses the same order; a path that took them the other
        // way round could deadlock with this one.
        auto db = state.db.lock();
        if (!db) return Answer::fail(db.error());
        return write(**db, login.user.id, *fields);
    });
}

Answer get_session_credentials(app::AppState& state, const Args& a) {
    auto login = copy_login(state);
    if (!login) return Answer::fail(login.error());
    std::optional<database::SshSession> session;
    {
        // The lock lasts for this block only. The record is moved out to `session`, so the three
        // decryptions below do not keep other commands waiting for the database.
        auto db = lock_db_with_current_key(state, *login);
        if (!db) return Answer::fail(db.error());
        auto found = (*db)->get_session(login->user_id, a.i64("sessionId"));
        if (!found) return Answer::fail(found.error());
        session = std::move(found).value();
    }
    if (!session) return Answer::fail("Session not found");
    // A value that does not open answers null for its field alone.
    const auto open = [&](const std::optional<database::Blob>& sealed) -> bridge::Json {
        // An absent secret and one that does not open both answer null, so the page cannot tell
        // them apart. A secret saved as empty text comes back as "", not null.
        if (!sealed) return nullptr;
        auto text = CryptoManager::decrypt(*sealed, login->data_key);
        return text ? bridge::Json(std::move(text).value()) : bridge::Json(nullptr);
    };
    bridge::Json out = bridge::Json::object();
    // The answer's names differ from the arguments of save_session: what was sent as "key" comes
    // back as "private_key".
    out["password"] = open(session->encrypted_password);
    out["private_key"] = open(session->encrypted_key);
    out["passphrase"] = open(session->key_passphrase);
    return Answer::of(std::move(out));
}

}  // namespace

// The handlers keep a reference to `state`, so it must outlive the table.
void add_saved_session_handlers(bridge::HandlerTable& table, app::AppState& state) {
    table.pool["get_sessions"] = [&state](const Args&) {
        return with_login_and_db(state, [](const app::LoggedInUser& login, Database& db) {
            auto sessions = db.get_all_sessions(login.user.id);
            if (!sessions) return Answer::fail(sessions.error());
            // Created as an array up front, so a user without sessions gets [] and not null.
            bridge::Json out = bridge::Json::array();
            for (const auto& s : *sessions) out.push_back(session_json(s));
            return Answer::of(std::move(out));
        });
    };
    table.pool["save_session"] = [&state](const Args& a) {
        return sealed_write(state, a,
                            [](Database& db, std::int64_t user_id, const database::SessionFields& f) {
                                auto id = db.create_session(user_id, f);
                                return id ? Answer::of(*id) : Answer::fail(id.error());
                            });
    };
    table.pool["update_session"] = [&state](const Args& a) {
        return sealed_write(state, a,
                            [&a](Database& db, std::int64_t user_id, const database::SessionFields& f) {
                                return answer_status(db.update_session(user_id, a.i64("sessionId"), f));
                            });
    };
    table.pool["delete_session"] = [&state](const Args& a) {
        return with_login_and_db(state, [&a](const app::LoggedInUser& login, Database& db) {
            return answer_status(db.delete_session(login.user.id, a.i64("sessionId")));
        });
    };
    table.pool["get_session_credentials"] = [&state](const Args& a) {
        return get_session_credentials(state, a);
    };
    table.pool["move_session_to_folder"] = [&state](const Args& a) {
        return with_login_and_db(state, [&a](const app::LoggedInUser& login, Database& db) {
            // An absent folderId is passed on as an empty optional, meaning no folder.
            return answer_status(
                db.move_session_to_folder(login.user.id, a.i64("sessionId"), a.opt_i64("folderId")));
        });
    };
    table.pool["update_sessions_order"] = [&state](const Args& a) {
        return with_login_and_db(state, [&a](const app::LoggedInUser& login, Database& db) {
            // Each pair is a session id followed by its order, as in the list import_sessions
            // builds: (7, 0) gives session 7 the order 0.
            return answer_status(db.update_sessions_order(login.user.id, a.pairs("sessionOrders")));
        });
    };
}

}  // namespace commands
