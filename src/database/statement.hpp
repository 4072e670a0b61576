#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "base/error.hpp"
#include "platform/c_free.hpp"

namespace database {

using Statement = std::unique_ptr<sqlite3_stmt, platform::CFree<sqlite3_finalize>>;

// One statement, prepared anew for each use, with its parameters bound by number (?1 is 1). A
// bind that fails is kept and reported by the first step, with SQLite's own message.
class Query {
public:
    static base::Result<Query> prepare(sqlite3* db, std::string_view sql);

    Query& bind(int index, std::int64_t value);
    Query& bind(int index, std::string_view value);
    Query& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Query& bind(int index, const std::optional<std::int64_t>& value);
    Query& bind(int index, const std::optional<std::string>& value);
    Query& bind(int index, const std::optional<std::vector<std::uint8_t>>& value);

    // Runs a statement that answers no rows to its end.
    base::Status run();
    // The next row: true while there is one, false at the end.
    base::Result<bool> next();

    sqlite3_stmt* get() const { return stmt_.get(); }

private:
    Query(sqlite3* db, Statement stmt) : db_(db), stmt_(std::move(stmt)) {}
    void check_bind(int rc);

    sqlite3* db_;
    Statement stmt_;
    std::optional<std::string> bind_error_;
};

// Every row of the query through a row reader; the first row that cannot be read fails the whole
// list.
template <class T>
base::Result<std::vector<T>> read_all(Query& q, base::Result<T> (*map)(sqlite3_stmt*)) {
    std::vector<T> out;
    while (true) {
        auto row = q.next();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        auto item = map(q.get());
        if (!item) return std::move(item).error();
        out.push_back(std::move(item).value());
    }
}

// The first row, or none.
template <class T>
base::Result<std::optional<T>> read_first(Query& q, base::Result<T> (*map)(sqlite3_stmt*)) {
    auto row = q.next();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<T>();
    auto item = map(q.get());
    if (!item) return std::move(item).error();
    return std::optional<T>(std::move(item).value());
}

// Runs a statement text without parameters or rows (BEGIN, COMMIT, ROLLBACK).
base::Status exec_sql(sqlite3* db, const char* sql);

}  // namespace database
