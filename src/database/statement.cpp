/*
 * Wraps the life of a SQLite statement: prepare compiles it, the bind overloads fill its
 * parameters, and next or run steps it. Binds return the query so that calls can be chained, which
 * is why their errors are held back until the first step.
 */
#include "database/statement.hpp"

namespace database {

base::Result<Query> Query::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed, so the text needs no terminating zero. Only the first statement in it
    // is compiled, as the tail is not asked for.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Owned before the result is tested, so each return path releases it.
    Statement stmt(raw);
    if (rc != SQLITE_OK) return base::Error(sqlite3_errmsg(db));
    return Query(db, std::move(stmt));
}

void Query::check_bind(int rc) {
    // The message is copied at once, because a later call on the connection may replace it.
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(db_);
}

Query& Query::bind(int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
    return *this;
}

Query& Query::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer may go.
    check_bind(
        sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Query& Query::bind(int index, const std::optional<std::int64_t>& value) {
    if (!value) {
        check_bind(sqlite3_bind_null(stmt_.get(), index));
        return *this;
    }
    return bind(index, *value);
}

Query& Query::bind(int index, const std::optional<std::string>& value) {
    if (!value) {
        check_bind(sqlite3_bind_null(stmt_.get(), index));
        return *this;
    }
    return bind(index, std::string_view(*value));
}

Query& Query::bind(int index, const std::optional<std::vector<std::uint8_t>>& value) {
    if (!value) {
        check_bind(sqlite3_bind_null(stmt_.get(), index));
        return *this;
    }
    // An empty vector may have no storage; zeroblob keeps it a BLOB rather than NULL.
    if (value->empty())
        check_bind(sqlite3_bind_zeroblob(stmt_.get(), index, 0));
    else
        check_bind(sqlite3_bind_blob64(stmt_.get(), index, value->data(), value->size(), SQLITE_TRANSIENT));
    return *this;
}

base::Status Query::run() {
    while (true) {
        auto more = next();
        if (!more) return std::move(more).error();
        if (!*more) return {};
    }
}

base::Result<bool> Query::next() {
    // Stops before stepping; otherwise the statement would run with NULL in the parameter that
    // failed to bind.
    if (bind_error_) return base::Error(*bind_error_);
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return base::Error(sqlite3_errmsg(db_));
}

base::Status exec_sql(sqlite3* db, const char* sql) {
    // sqlite3_exec runs all statements in the text, separated by semicolons, and stops at the
    // first that fails.
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return base::Error(sqlite3_errmsg(db));
    return {};
}

}  // namespace database
