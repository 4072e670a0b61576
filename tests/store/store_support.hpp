#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

#include "support/harness.hpp"

namespace storetest {

// Runs SQL on the harness's own connection, as another program writing the file would.
inline void exec_sql(testsupport::Harness& h, const std::string& sql) {
    auto db = h.state().db.lock();
    ASSERT_TRUE(db.ok());
    char* message = nullptr;
    const int rc = sqlite3_exec((*db)->conn(), sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
}

// The arguments of save_session; update_session adds "sessionId".
inline bridge::Json session_args(const std::string& name, bridge::Json extra = bridge::Json::object()) {
    bridge::Json a = {{"name", name}, {"sessionType", "ssh"}, {"host", "example.org"},
                      {"port", 22},   {"username", "deploy"}, {"authType", "password"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
}

}  // namespace storetest
