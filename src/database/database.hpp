#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "database/records.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace database {

using base::Error;
using base::Result;
using base::Status;

struct CloseConnection {
    void operator()(sqlite3* db) const noexcept;
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

// The program's one SQLite connection. Every method runs while the caller holds AppState's db lock.
// Each method prepares its statement anew, runs it to its end and fails with SQLite's own message.
// Methods that take a user id act only on that user's rows: another user's row is a missing one,
// which a change method leaves alone and still succeeds.
class Database {
public:
    // Finds the configuration folder, creates "Tavro" in it and opens "Tavro/tavro.db".
    static Result<Database> open();
    // Opens (creating) the file itself, then runs the schema batch and the migrations.
    static Result<Database> open_file(const std::filesystem::path& file);

    sqlite3* conn() const { return conn_.get(); }

    // Accounts.
    Result<std::int64_t> create_user(std::string_view username, std::string_view password_hash,
                                     std::string_view salt, std::string_view hash_algorithm);
    // Exact, case-sensitive match; none when no row has the name.
    Result<std::optional<User>> get_user(std::string_view username);
    Status update_password(std::int64_t user_id, std::string_view password_hash, std::string_view salt,
                           std::string_view hash_algorithm);
    // A name of fewer than 3 characters is refused before anything is written.
    Status update_username(std::int64_t user_id, std::string_view new_username);
    Status update_last_login(std::int64_t user_id);
    // The stored password hash of the account; none when no row has the id.
    Result<std::optional<std::string>> get_password_hash(std::int64_t user_id);

    // Folders. A parent that is not the user's folder fails as "FOREIGN KEY constraint failed".
    Result<std::vector<Folder>> get_folders(std::int64_t user_id, std::optional<std::int64_t> parent_id);
    // Every folder of the user in one query, in get_folders' order (display_order, then name).
    Result<std::vector<Folder>> get_all_folders(std::int64_t user_id);
    Result<std::int64_t> create_folder(std::int64_t user_id, std::string_view name,
                                       std::optional<std::int64_t> parent_id);
    Status delete_folder(std::int64_t user_id, std::int64_t folder_id);
    Status rename_folder(std::int64_t user_id, std::int64_t folder_id, std::string_view name);
    Status update_folder_expanded(std::int64_t user_id, std::int64_t folder_id, bool is_expanded);
    // One transaction: all pairs or none.
    Status update_folders_order(std::int64_t user_id, const OrderList& orders);

    // Saved sessions. A folder that is not the user's fails as "FOREIGN KEY constraint failed".
    Result<std::vector<SshSession>> get_all_sessions(std::int64_t user_id);
    Result<std::optional<SshSession>> get_session(std::int64_t user_id, std::int64_t session_id);
    Result<std::int64_t> create_session(std::int64_t user_id, const SessionFields& fields);
    // Writes every column of `fields`; user_id, created_at, last_used and display_order stay.
    Status update_session(std::int64_t user_id, std::int64_t session_id, const SessionFields& fields);
    Status delete_session(std::int64_t user_id, std::int64_t session_id);
    Status move_session_to_folder(std::int64_t user_id, std::int64_t session_id,
                                  std::optional<std::int64_t> folder_id);
    // One transaction: all pairs or none.
    Status update_sessions_order(std::int64_t user_id, const OrderList& orders);
    // Replaces the three sealed columns (a password change seals them again under the new key).
    Status update_session_secrets(std::int64_t user_id, std::int64_t session_id,
                                  const SessionSecrets& secrets);

    // Runs `body` between "BEGIN DEFERRED" and "COMMIT"; the first failure (of the body or the
    // commit) rolls everything back and is answered.
    Status transaction(const std::function<Status()>& body);

    // Row readers, by column position in the order of the record's fields.
    static Result<Folder> map_folder(sqlite3_stmt* row);
    static Result<SshSession> map_session(sqlite3_stmt* row);
    static Result<User> map_user(sqlite3_stmt* row);

private:
    explicit Database(Connection conn) : conn_(std::move(conn)) {}
    // Fails as the schema does when the folder is missing or belongs to someone else.
    Status require_own_folder(std::int64_t user_id, std::int64_t folder_id);
    Result<bool> owns_session(std::int64_t user_id, std::int64_t session_id);
    // The order algorithm for either table: `sql` sets ?1 on the row ?2 of user ?3.
    Status update_orders(const char* sql, std::int64_t user_id, const OrderList& orders);

    Connection conn_;
};

// What the ownership checks answer for another user's folder: the text of the schema's own refusal.
inline constexpr const char* foreign_key_failed_text = "FOREIGN KEY constraint failed";

// The schema batch exactly as it runs at every start.
extern const char* const schema_batch;

}  // namespace database
