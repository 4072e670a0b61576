#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace database {

// Reads a stored timestamp ("2026-01-02 03:04:05" as datetime('now') writes it, or with "T", a
// fraction of 1 to 9 digits and a trailing UTC offset "Z", "+hh", "+hhmm" or "+hh:mm") and writes it
// as RFC 3339 in UTC: "2026-01-02T03:04:05Z", a non-zero fraction with 3, 6 or 9 digits. None when
// the text is not such a timestamp.
std::optional<std::string> rfc3339_from_stored(std::string_view stored);

}  // namespace database
