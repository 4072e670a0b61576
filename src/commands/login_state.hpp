#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/answer.hpp"
#include "bridge/args.hpp"
#include "crypto/crypto_manager.hpp"
#include "state/app_state.hpp"

namespace commands {

inline constexpr const char* not_logged_in_text = "Not logged in";

using LoginGuard = base::Poisonable<std::optional<app::LoggedInUser>>::Guard;

// Locks current_user and requires a login in it: a poisoned lock, or `not_logged_in` when nobody is
// logged in. The guard then holds a login (`(**guard)->user`).
base::Result<LoginGuard> lock_login(app::AppState& state,
                                    std::string_view not_logged_in = not_logged_in_text);

// What a command that must not hold current_user for long copies out of the login.
struct LoginCopy {
    std::int64_t user_id = 0;
    crypto::DataKey data_key;
    std::string password_hash;  // the stored hash that the key belongs to
};

// Locks current_user just long enough to copy the user id, the data key and its hash.
base::Result<LoginCopy> copy_login(app::AppState& state, std::string_view not_logged_in = not_logged_in_text);

// What a command answers when the account's key changed under it and the login cannot give the
// new one (another copy of the program changed the password, or another account logged in).
inline constexpr const char* key_changed_text = "Le mot de passe du compte a changé pendant l'opération";

using DbGuard = base::Poisonable<database::Database>::Guard;

// Locks db for a command that copied the login earlier and let go of current_user since. A password
// change that committed in between has sealed every secret again under a new key; the copy is then
// taken again (db let go of first, to keep the lock order), so that while db is held the copy's
// key is the one the store's secrets are sealed under.
base::Result<DbGuard> lock_db_with_current_key(app::AppState& state, LoginCopy& login,
                                               std::string_view not_logged_in = not_logged_in_text);

// The data key of a login: Argon2id of the password salted with the ASCII bytes of the stored
// hash's salt field (its text, not the 16 bytes it encodes).
base::Result<crypto::DataKey> login_data_key(std::string_view password, std::string_view stored_hash);

// Runs `body` on the login with current_user held throughout; a poisoned lock or no login answers
// instead.
template <class Body>
bridge::Answer with_login(app::AppState& state, Body&& body) {
    auto guard = lock_login(state);
    if (!guard) return bridge::Answer::fail(guard.error());
    app::LoggedInUser& login = ***guard;  // the lock's guard, its optional, the login
    return std::forward<Body>(body)(login);
}

// The opening steps of most store commands: current_user, then db, both held while `body` runs
// (db is released first). `body` gets the login and the database.
template <class Body>
bridge::Answer with_login_and_db(app::AppState& state, Body&& body) {
    return with_login(state, [&](app::LoggedInUser& login) -> bridge::Answer {
        auto db = state.db.lock();
        if (!db) return bridge::Answer::fail(db.error());
        return std::forward<Body>(body)(login, **db);
    });
}

// Taken as a command that opens a local shell or an SFTP session begins: what it opens belongs to
// the page the call came from and to the login of that moment. A reload or a logout that comes
// while it opens has already closed everything else that was open, so it must not stay either.
class Opening {
public:
    Opening(const app::AppState& state, const bridge::Args& args)
        : state_(state), page_(args.page()), logins_ended_(state.logins_ended.load()) {}
    // Checked under the lock of the list the new one goes into: a reset or logout counts itself
    // before it empties that list under the same lock, so what is placed while this holds is closed
    // by it, and what would be placed after is closed instead.
    bool still_owned() const { return page_.current() && state_.logins_ended.load() == logins_ended_; }

private:
    const app::AppState& state_;
    bridge::CallPage page_;
    std::uint64_t logins_ended_;
};

// What such a command answers then. After a reload no one reads it; after a logout the page shows
// it beside its French texts, on the login screen.
inline constexpr const char* closed_while_opening_text =
    "Fermé à l'ouverture : la page a été rechargée ou l'utilisateur s'est déconnecté";

// null for success, else the error's text.
inline bridge::Answer answer_status(const base::Status& status) {
    return status ? bridge::Answer::null() : bridge::Answer::fail(status.error());
}

}  // namespace commands
