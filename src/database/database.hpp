#pragma once

#include <filesystem>
#include <memory>

#include "bridge/error.hpp"

struct sqlite3;

namespace database {

using bridge::Error;
using bridge::Result;
using bridge::Status;

struct CloseConnection {
    void operator()(sqlite3* db) const noexcept;
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

// The program's one SQLite connection. Every method runs while the caller holds AppState's db lock.
class Database {
public:
    // Finds the configuration folder, creates "Tavro" in it and opens "Tavro/tavro.db".
    static Result<Database> open();
    // Opens (creating) the file itself, then runs the schema batch and the migrations.
    static Result<Database> open_file(const std::filesystem::path& file);

    sqlite3* conn() const { return conn_.get(); }

private:
    explicit Database(Connection conn) : conn_(std::move(conn)) {}
    Connection conn_;
};

// The schema batch exactly as it runs at every start.
extern const char* const schema_batch;

}  // namespace database
