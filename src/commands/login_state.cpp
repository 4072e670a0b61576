#include "commands/login_state.hpp"

#include <span>
#include <string>

namespace commands {

bridge::Result<LoginGuard> lock_login(app::AppState& state, std::string_view not_logged_in) {
    auto guard = state.current_user.lock();
    if (!guard) return std::move(guard).error();
    if (!**guard) return bridge::Error(std::string(not_logged_in));
    return std::move(guard).value();
}

bridge::Result<LoginCopy> copy_login(app::AppState& state, std::string_view not_logged_in) {
    auto guard = lock_login(state, not_logged_in);
    if (!guard) return std::move(guard).error();
    const app::LoggedInUser& login = ***guard;
    return LoginCopy{login.user.id, login.data_key};
}

bridge::Result<crypto::DataKey> login_data_key(std::string_view password, std::string_view stored_hash) {
    auto salt = crypto::CryptoManager::extract_salt_from_argon2(stored_hash);
    if (!salt) return std::move(salt).error();
    const std::span<const std::uint8_t> salt_bytes(reinterpret_cast<const std::uint8_t*>(salt->data()),
                                                   salt->size());
    return crypto::CryptoManager::derive_key_argon2id(password, salt_bytes);
}

}  // namespace commands
