/*
 * Converts store records into the JSON objects that commands answer with. The shared helpers turn
 * absent optionals into JSON null, so an object has the same keys whatever the record lacks.
 */
#include "commands/records_json.hpp"

#include "bridge/answer.hpp"

namespace commands {

namespace {

template <class T>
bridge::Json or_null(const std::optional<T>& value) {
    // Both branches are spelled as `Json` because a conditional needs one common type.
    return value ? bridge::Json(*value) : bridge::Json(nullptr);
}

bridge::Json blob_or_null(const std::optional<database::Blob>& blob) {
    return blob ? bridge::bytes_json(*blob) : bridge::Json(nullptr);
}

}  // namespace

// Members are copied one by one, so a new member of the record stays out of the answer until it is
// added here.
bridge::Json user_json(const database::User& u) {
    bridge::Json j = bridge::Json::object();
    j["id"] = u.id;
    j["username"] = u.username;
    j["hash_algorithm"] = u.hash_algorithm;
    j["created_at"] = u.created_at;
    j["last_login"] = or_null(u.last_login);
    return j;
}

bridge::Json folder_json(const database::Folder& f) {
    bridge::Json j = bridge::Json::object();
    j["id"] = f.id;
    j["user_id"] = f.user_id;
    j["name"] = f.name;
    j["parent_id"] = or_null(f.parent_id);
    j["is_expanded"] = f.is_expanded;
    j["created_at"] = f.created_at;
    j["display_order"] = f.display_order;
    return j;
}

bridge::Json session_json(const database::SshSession& s) {
    bridge::Json j = bridge::Json::object();
    j["id"] = s.id;
    j["user_id"] = s.user_id;
    j["folder_id"] = or_null(s.folder_id);
    j["name"] = s.name;
    j["session_type"] = s.session_type;
    j["host"] = s.host;
    j["port"] = s.port;
    j["username"] = s.username;
    j["auth_type"] = s.auth_type;
    // The three secrets go out as the stored bytes; nothing is decrypted here.
    j["encrypted_password"] = blob_or_null(s.encrypted_password);
    j["encrypted_key"] = blob_or_null(s.encrypted_key);
    j["key_passphrase"] = blob_or_null(s.key_passphrase);
    j["description"] = or_null(s.description);
    j["created_at"] = s.created_at;
    j["last_used"] = or_null(s.last_used);
    j["display_order"] = s.display_order;
    return j;
}

}  // namespace commands
