#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "database/records.hpp"

struct sqlite3_stmt;

namespace database {

// Reads the columns of the current row strictly by storage class. The first column that does
// not fit is remembered and every later read answers a default; the caller checks error() once
// and then fails the whole row.
class RowReader {
public:
    explicit RowReader(sqlite3_stmt* row) : row_(row) {}

    std::int64_t integer(int col);
    std::optional<std::int64_t> opt_integer(int col);
    std::string text(int col);
    std::optional<std::string> opt_text(int col);
    // NULL reads as the default; any other class than text fails.
    std::string text_or(int col, const char* when_null);
    // NULL reads as true, an integer as "not 0".
    bool flag_default_true(int col);
    std::optional<Blob> opt_blob(int col);
    Timestamp timestamp(int col);
    std::optional<Timestamp> opt_timestamp(int col);

    const std::optional<base::Error>& error() const { return error_; }

private:
    bool is_null(int col) const;
    void fail(int col, const char* what);

    sqlite3_stmt* row_;
    std::optional<base::Error> error_;
};

}  // namespace database
