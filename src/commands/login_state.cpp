/*
 * Gives commands the current login, either held under its lock or copied out for longer work. A
 * command that works from a copy later takes the database through a check that the copy's password
 * hash is still the stored one, and refreshes the copy if not. Key derivation for a login is here
 * too.
 */
#include "commands/login_state.hpp"

#include <span>
#include <string>

namespace commands {

base::Result<LoginGuard> lock_login(app::AppState& state, std::string_view not_logged_in) {
    auto guard = state.current_user.lock();
    if (!guard) return std::move(guard).error();
    if (!**guard) return base::Error(std::string(not_logged_in));
    return std::move(guard).value();
}

base::Result<LoginCopy> copy_login(app::AppState& state, std::string_view not_logged_in) {
    auto guard = lock_login(state, not_logged_in);
    if (!guard) return std::move(guard).error();
    const app::LoggedInUser& login = ***guard;
    return LoginCopy{login.user.id, login.data_key, login.user.password_hash};
}

base::Result<DbGuard> lock_db_with_current_key(app::AppState& state, LoginCopy& login,
                                               std::string_view not_logged_in) {
    // Say the copy has hash H1 and the store H2: db is released and the login copied again. If
    // that copy has H2, the next round matches and returns with db still locked.
    for (;;) {
        {
            auto db = state.db.lock();
            if (!db) return std::move(db).error();
            const auto stored = (*db)->get_password_hash(login.user_id);
            if (!stored) return std::move(stored).error();
            if (*stored && **stored == login.password_hash) return std::move(db).value();
        }
        // A password change of this program updates the login before it lets go of current_user.
        auto again = copy_login(state, not_logged_in);
        if (!again) return std::move(again).error();
        // An unchanged hash means the login has nothing newer to offer, so another round would
        // only repeat the mismatch. An account with no stored hash ends here too.
        if (again->user_id != login.user_id || again->password_hash == login.password_hash)
            return base::Error(key_changed_text);
        login = std::move(again).value();
    }
}

base::Result<crypto::DataKey> login_data_key(std::string_view password, std::string_view stored_hash) {
    auto salt = crypto::CryptoManager::extract_salt_from_argon2(stored_hash);
    if (!salt) return std::move(salt).error();
    const std::span<const std::uint8_t> salt_bytes(reinterpret_cast<const std::uint8_t*>(salt->data()),
                                                   salt->size());
    return crypto::CryptoManager::derive_key_argon2id(password, salt_bytes);
}

}  // namespace commands
