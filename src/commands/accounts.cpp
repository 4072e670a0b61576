#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/handlers.hpp"
#include "commands/login_state.hpp"
#include "commands/records_json.hpp"
#include "crypto/crypto_manager.hpp"
#include "platform/utf8.hpp"
#include "platform/wipe.hpp"

namespace commands {

namespace {

using bridge::Answer;
using bridge::Args;
using crypto::CryptoManager;

constexpr const char* short_username_text = "Le nom d'utilisateur doit contenir au moins 3 caractères";
constexpr const char* short_password_text = "Le mot de passe doit contenir au moins 8 caractères";
// The page's JSON always carries UTF-8, but a call made in-process can hold any bytes; a name that
// is not UTF-8 would be stored and then never read back, so no login could ever find it.
constexpr const char* username_not_utf8_text = "Le nom d'utilisateur n'est pas un texte UTF-8 valide";
constexpr const char* unsupported_hash_text = "Format de mot de passe non supporté";
constexpr const char* argon2id = "argon2id";

bool too_short(std::string_view text, std::size_t minimum) {
    return platform::count_scalar_values(text) < minimum;
}

Answer register_user(app::AppState& state, const Args& a) {
    const std::string& username = a.text("username");
    const std::string& password = a.text("password");
    auto db = state.db.lock();
    if (!db) return Answer::fail(db.error());
    if (!platform::is_valid_utf8(username)) return Answer::fail(username_not_utf8_text);
    if (too_short(username, 3)) return Answer::fail(short_username_text);
    if (too_short(password, 8)) return Answer::fail(short_password_text);
    const auto hash = CryptoManager::hash_password(password);
    if (!hash) return Answer::fail(hash.error());
    if (auto id = (*db)->create_user(username, *hash, "", argon2id); !id) return Answer::fail(id.error());
    return Answer::of("Utilisateur créé avec succès");
}

Answer login(app::AppState& state, const Args& a) {
    const std::string& username = a.text("username");
    const std::string& password = a.text("password");
    auto current = state.current_user.lock();
    if (!current) return Answer::fail(current.error());
    auto db = state.db.lock();
    if (!db) return Answer::fail(db.error());

    auto found = (*db)->get_user(username);
    if (!found) return Answer::fail(found.error());
    if (!*found) return Answer::fail("Utilisateur non trouvé");
    const database::User& user = **found;
    if (user.hash_algorithm != argon2id) return Answer::fail(unsupported_hash_text);
    const auto matches = CryptoManager::verify_password(password, user.password_hash);
    if (!matches) return Answer::fail(matches.error());
    if (!*matches) return Answer::fail("Mot de passe incorrect");
    auto key = login_data_key(password, user.password_hash);
    if (!key) return Answer::fail(key.error());
    if (auto s = (*db)->update_last_login(user.id); !s) return Answer::fail(s.error());

    // A page loaded again since the call was sent must not find itself logged in: its reset clears
    // current_user only after the page's number changed.
    if (!a.page().current()) return Answer::fail(bridge::page_gone_text);
    // The answer carries the record as loaded, so last_login is the previous login's time.
    **current = app::LoggedInUser{user, *key};
    return Answer::of(user_json(user));
}

base::Status end_login(app::AppState& state) {
    auto current = state.current_user.lock();
    if (!current) return std::move(current).error();
    **current = std::nullopt;
    // Counted while current_user is still held: a shell or session opening now sees it when it
    // would take its place, and closes instead.
    state.logins_ended.fetch_add(1);
    return {};
}

base::Status close_terminals(app::AppState& state) {
    std::vector<std::unique_ptr<ssh::SshConnection>> closed;
    {
        auto connections = state.ssh_connections.lock();
        if (!connections) return std::move(connections).error();
        // Emptied places stay, so every id handed out keeps naming its own place.
        for (auto& place : **connections) {
            if (!place) continue;
            (void)place->close();
            closed.push_back(std::move(place));
            place.reset();
        }
    }
    // Released after the list's lock: each waits for its worker, which must never happen under it.
    closed.clear();
    return {};
}

Answer update_username(app::AppState& state, const Args& a) {
    const std::string& new_username = a.text("newUsername");
    return with_login_and_db(state, [&](app::LoggedInUser& login, database::Database& db) {
        if (!platform::is_valid_utf8(new_username)) return Answer::fail(username_not_utf8_text);
        if (auto s = db.update_username(login.user.id, new_username); !s) return Answer::fail(s.error());
        auto reloaded = db.get_user(new_username);
        if (!reloaded) return Answer::fail(reloaded.error());
        if (!*reloaded) return Answer::fail("User not found after update");
        login.user = std::move(**reloaded);
        return Answer::of(user_json(login.user));
    });
}

// Opens every stored secret of the user with the old key and seals it again with the new one.
base::Status reseal_secrets(database::Database& db, std::int64_t user_id, const crypto::DataKey& old_key,
                            const crypto::DataKey& new_key) {
    auto sessions = db.get_all_sessions(user_id);
    if (!sessions) return std::move(sessions).error();
    const auto reseal = [&](const std::optional<database::Blob>& sealed,
                            std::optional<database::Blob>& out) -> base::Status {
        if (!sealed) return {};
        auto plain = CryptoManager::decrypt_bytes(*sealed, old_key);
        if (!plain) return std::move(plain).error();
        auto again = CryptoManager::encrypt(*plain, new_key);
        platform::wipe_bytes(plain->data(), plain->size());
        if (!again) return std::move(again).error();
        out = std::move(again).value();
        return {};
    };
    for (const auto& s : *sessions) {
        database::SessionSecrets secrets;
        if (auto r = reseal(s.encrypted_password, secrets.encrypted_password); !r) return r;
        if (auto r = reseal(s.encrypted_key, secrets.encrypted_key); !r) return r;
        if (auto r = reseal(s.key_passphrase, secrets.key_passphrase); !r) return r;
        if (auto r = db.update_session_secrets(user_id, s.id, secrets); !r) return r;
    }
    return {};
}

Answer update_password(app::AppState& state, const Args& a) {
    const std::string& current_password = a.text("currentPassword");
    const std::string& new_password = a.text("newPassword");
    if (too_short(new_password, 8)) return Answer::fail(short_password_text);
    return with_login(state, [&](app::LoggedInUser& login) {
        if (login.user.hash_algorithm != argon2id) return Answer::fail(unsupported_hash_text);
        const auto matches = CryptoManager::verify_password(current_password, login.user.password_hash);
        if (!matches) return Answer::fail(matches.error());
        if (!*matches) return Answer::fail("Mot de passe actuel incorrect");
        auto hash = CryptoManager::hash_password(new_password);
        if (!hash) return Answer::fail(hash.error());
        auto new_key = login_data_key(new_password, *hash);
        if (!new_key) return Answer::fail(new_key.error());

        auto db = state.db.lock();
        if (!db) return Answer::fail(db.error());
        // The new hash and the re-sealed secrets are written together or not at all, so the stored
        // secrets always open with the key of the stored hash.
        const auto written = (*db)->transaction([&]() -> base::Status {
            if (auto s = (*db)->update_password(login.user.id, *hash, "", argon2id); !s) return s;
            return reseal_secrets(**db, login.user.id, login.data_key, *new_key);
        });
        if (!written) return Answer::fail(written.error());

        login.user.password_hash = std::move(*hash);
        login.user.salt.clear();
        login.user.hash_algorithm = argon2id;
        login.data_key = *new_key;
        return Answer::null();
    });
}

// A cancelled upload ends within a few of the SFTP client's silence limits, even on a server gone
// silent; the new page's first calls wait for the reset, so this is not waited longer.
constexpr auto cancelled_upload_end_bound = std::chrono::seconds(10);

void wait_for_uploads_to_end(app::AppState& state, const std::vector<std::string>& ids,
                             const std::vector<std::shared_ptr<sftp::CancelSignal>>& writes) {
    const auto deadline = std::chrono::steady_clock::now() + cancelled_upload_end_bound;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            auto cancels = state.upload_cancellations.lock();
            if (!cancels) return;
            auto kept = state.reset_cancellations.lock();
            if (!kept) return;
            if (std::none_of(ids.begin(), ids.end(),
                             [&](const std::string& id) { return (*cancels)->contains(id); }) &&
                std::none_of(writes.begin(), writes.end(),
                             [&](const auto& signal) { return (*kept)->contains(signal); }))
                return;
        }
        // An upload's end sets nothing to wait on; its entry going is what tells.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// What a logout ends, and a page loaded again (which knows none of the ids the old one was given):
// the login, every SSH terminal, every upload, every local shell and every SFTP session. Nothing a
// login opened stays for the next one. Each step runs although an earlier one met a poisoned lock;
// the first such lock is the answer.
base::Status end_login_and_sessions(app::AppState& state) {
    base::Status first = end_login(state);
    const auto keep_first = [&first](base::Status status) {
        if (first && !status) first = std::move(status);
    };
    keep_first(close_terminals(state));
    // Cancelled before their sessions close, so each answers as cancelled and closes and removes its
    // partial remote file, which a closed session would no longer send.
    std::vector<std::string> cancelled;
    if (auto cancels = state.upload_cancellations.lock()) {
        for (auto& [id, signal] : **cancels) {
            signal->cancel();
            cancelled.push_back(id);
        }
    } else {
        keep_first(std::move(cancels).error());
    }
    // Folder uploads and saves too: they leave their temporary or partial file otherwise.
    std::vector<std::shared_ptr<sftp::CancelSignal>> writes;
    if (auto kept = state.reset_cancellations.lock()) {
        for (const auto& signal : **kept) {
            signal->cancel();
            writes.push_back(signal);
        }
    }
    wait_for_uploads_to_end(state, cancelled, writes);
    std::map<std::uint64_t, std::unique_ptr<local_shell::LocalShell>> shells;
    if (auto list = state.local_shells.lock()) {
        shells.swap(**list);
    } else {
        keep_first(std::move(list).error());
    }
    std::vector<std::shared_ptr<sftp::SftpSession>> sessions;
    if (auto list = state.sftp_sessions.lock()) {
        // Emptied places stay, as close_sftp_session leaves them.
        for (auto& place : **list)
            if (place) sessions.push_back(std::move(place));
    } else {
        keep_first(std::move(list).error());
    }
    for (auto& session : sessions) session->close();
    // Released outside the locks: a shell waits for its writer, a session for its reader; a
    // command still holding one keeps it until it is done.
    shells.clear();
    sessions.clear();
    return first;
}

Answer logout(app::AppState& state) {
    return answer_status(end_login_and_sessions(state));
}

}  // namespace

void reset_for_new_page(app::AppState& state) {
    (void)end_login_and_sessions(state);
}

void add_account_handlers(bridge::HandlerTable& table, app::AppState& state) {
    table.pool["register"] = [&state](const Args& a) { return register_user(state, a); };
    table.pool["login"] = [&state](const Args& a) { return login(state, a); };
    table.pool["logout"] = [&state](const Args&) { return logout(state); };
    table.pool["update_username"] = [&state](const Args& a) { return update_username(state, a); };
    table.pool["update_password"] = [&state](const Args& a) { return update_password(state, a); };
}

}  // namespace commands
