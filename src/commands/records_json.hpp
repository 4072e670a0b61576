#pragma once

#include "bridge/args.hpp"
#include "database/records.hpp"

namespace commands {

// The JSON forms answered to the page, keys in field order. A user is answered without its
// password hash and salt.
bridge::Json user_json(const database::User& user);
bridge::Json folder_json(const database::Folder& folder);
bridge::Json session_json(const database::SshSession& session);

}  // namespace commands
