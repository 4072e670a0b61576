#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace database {

using Blob = std::vector<std::uint8_t>;

// A timestamp as SQLite's datetime('now') writes it, kept as text and answered in RFC 3339.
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

}  // namespace database
