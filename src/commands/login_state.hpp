#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "bridge/answer.hpp"
#include "crypto/crypto_manager.hpp"
#include "state/app_state.hpp"

namespace commands {

inline constexpr const char* not_logged_in_text = "Not logged in";

using LoginGuard = bridge::Poisonable<std::optional<app::LoggedInUser>>::Guard;

// Locks current_user and requires a login in it: a poisoned lock, or `not_logged_in` when nobody is
// logged in. The guard then holds a login (`(**guard)->user`).
bridge::Result<LoginGuard> lock_login(app::AppState& state,
                                      std::string_view not_logged_in = not_logged_in_text);

// What a command that must not hold current_user for long copies out of the login.
struct LoginCopy {
    std::int64_t user_id = 0;
    crypto::DataKey data_key;
};

// Locks current_user just long enough to copy the user id and the data key.
bridge::Result<LoginCopy> copy_login(app::AppState& state,
                                     std::string_view not_logged_in = not_logged_in_text);

// The data key of a login: Argon2id of the password salted with the ASCII bytes of the stored
// hash's salt field (its text, not the 16 bytes it encodes).
bridge::Result<crypto::DataKey> login_data_key(std::string_view password, std::string_view stored_hash);

// The opening steps of most store commands: current_user, then db, both held while `body` runs
// (db is released first). `body` gets the login and the database.
template <class Body>
bridge::Answer with_login_and_db(app::AppState& state, Body&& body) {
    auto login = lock_login(state);
    if (!login) return bridge::Answer::fail(login.error());
    auto db = state.db.lock();
    if (!db) return bridge::Answer::fail(db.error());
    return std::forward<Body>(body)(***login, **db);
}

// null for success, else the error's text.
inline bridge::Answer answer_status(const bridge::Status& status) {
    return status ? bridge::Answer::null() : bridge::Answer::fail(status.error());
}

}  // namespace commands
