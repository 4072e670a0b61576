/*
 * Turns the columns of one result row into C++ values, testing the storage class before fetching
 * so that SQLite's silent conversions don't hide bad data. A misfit goes to fail, which keeps a
 * message naming the column, and the read answers a placeholder. The opt_ readers and the ones
 * with a default settle NULL first and leave other values to the strict checks.
 */
#include "database/row_reader.hpp"

#include <sqlite3.h>

#include "database/timestamp.hpp"
#include "platform/utf8.hpp"

namespace database {

namespace {

// The words finish messages such as "expected integer, found text"; NULL is the one class left for
// the default branch.
const char* class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "integer";
        case SQLITE_FLOAT:
            return "real";
        case SQLITE_TEXT:
            return "text";
        case SQLITE_BLOB:
            return "blob";
        default:
            return "null";
    }
}

}  // namespace

bool RowReader::is_null(int col) const {
    return sqlite3_column_type(row_, col) == SQLITE_NULL;
}

void RowReader::fail(int col, const char* what) {
    // The first error wins, so the message names the earliest column that failed. A folder whose
    // name holds the number 5 gives "Invalid column name: expected text, found integer".
    if (error_) return;
    const char* name = sqlite3_column_name(row_, col);
    error_ = base::Error(std::string("Invalid column ") + (name != nullptr ? name : "?") + ": " + what);
}

std::int64_t RowReader::integer(int col) {
    const int type = sqlite3_column_type(row_, col);
    // Without this test SQLite would convert text such as "abc" to 0 and report nothing.
    if (type != SQLITE_INTEGER) {
        fail(col, (std::string("expected integer, found ") + class_name(type)).c_str());
        return 0;
    }
    return sqlite3_column_int64(row_, col);
}

std::optional<std::int64_t> RowReader::opt_integer(int col) {
    if (is_null(col)) return std::nullopt;
    return integer(col);
}

std::string RowReader::text(int col) {
    const int type = sqlite3_column_type(row_, col);
    if (type != SQLITE_TEXT) {
        fail(col, (std::string("expected text, found ") + class_name(type)).c_str());
        return {};
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row_, col));
    // The length comes from SQLite after the text was fetched, so it counts UTF-8 bytes and keeps
    // embedded zero bytes.
    std::string out(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(row_, col)));
    // SQLite stores TEXT without checking its encoding, so it is checked here.
    if (!platform::is_valid_utf8(out)) {
        fail(col, "text is not valid UTF-8");
        return {};
    }
    return out;
}

std::optional<std::string> RowReader::opt_text(int col) {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::string RowReader::text_or(int col, const char* when_null) {
    if (is_null(col)) return when_null;
    return text(col);
}

bool RowReader::flag_default_true(int col) {
    if (is_null(col)) return true;
    // 0 is false, 1 or 5 is true. A wrong class gives false and sets the error.
    return integer(col) != 0;
}

std::optional<Blob> RowReader::opt_blob(int col) {
    const int type = sqlite3_column_type(row_, col);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_BLOB) {
        fail(col, (std::string("expected blob, found ") + class_name(type)).c_str());
        return std::nullopt;
    }
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(row_, col));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(row_, col));
    // SQLite answers a null pointer for a blob of length zero; it becomes an empty Blob, distinct
    // from the none that stands for NULL.
    return p == nullptr ? Blob{} : Blob(p, p + n);
}

Timestamp RowReader::timestamp(int col) {
    const std::string stored = text(col);
    // Also true when an earlier column failed; the row is lost by then, so parsing is skipped.
    if (error_) return {};
    auto parsed = rfc3339_from_stored(stored);
    if (!parsed) {
        fail(col, "not a timestamp");
        return {};
    }
    return std::move(*parsed);
}

std::optional<Timestamp> RowReader::opt_timestamp(int col) {
    if (is_null(col)) return std::nullopt;
    return timestamp(col);
}

}  // namespace database
