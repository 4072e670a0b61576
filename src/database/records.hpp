#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace database {

using Blob = std::vector<std::uint8_t>;

// A timestamp stored as SQLite's datetime('now') writes it; the row readers check it and keep it
// as RFC 3339 text in UTC ("2026-01-02T03:04:05Z"), the form answered to the page.
using Timestamp = std::string;

struct User {
    std::int64_t id = 0;
    std::string username;
    std::string password_hash;
    std::string salt;
    std::string hash_algorithm;
    Timestamp created_at;
    std::optional<Timestamp> last_login;
};

struct Folder {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::optional<std::int64_t> parent_id;
    bool is_expanded = true;
    Timestamp created_at;
    std::int64_t display_order = 0;
};

struct SshSession {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::optional<std::int64_t> folder_id;
    std::string name;
    std::string session_type;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::string auth_type;
    std::optional<Blob> encrypted_password;
    std::optional<Blob> encrypted_key;
    std::optional<Blob> key_passphrase;
    std::optional<std::string> description;
    Timestamp created_at;
    std::optional<Timestamp> last_used;
    std::int64_t display_order = 0;
};

// What a caller writes into a saved session, in the order of the insert's columns.
struct SessionFields {
    std::optional<std::int64_t> folder_id;
    std::string name;
    std::string session_type;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::string auth_type;
    std::optional<Blob> encrypted_password;
    std::optional<Blob> encrypted_key;
    std::optional<Blob> key_passphrase;
    std::optional<std::string> description;
};

// The three sealed secret columns of one saved session.
struct SessionSecrets {
    std::optional<Blob> encrypted_password;
    std::optional<Blob> encrypted_key;
    std::optional<Blob> key_passphrase;
};

// (row id, display order) pairs of an order update.
using OrderList = std::vector<std::pair<std::int64_t, std::int64_t>>;

}  // namespace database
