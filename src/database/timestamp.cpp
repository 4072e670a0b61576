/*
 * Parses a date, time, fraction and offset strictly from left to right, shifts the result to UTC
 * with chrono and prints it again. One cursor, `pos`, runs through the helpers, which move it only
 * past text they accept, and the first mismatch ends the parse with nullopt. The fraction is kept
 * apart as nanoseconds, since an offset in whole minutes cannot change it.
 */
#include "database/timestamp.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace database {

namespace {

namespace chrono = std::chrono;

// Reads exactly `width` digits at s[pos].
bool digits(std::string_view s, std::size_t& pos, std::size_t width, int& out) {
    if (pos + width > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    // Set only once the full width has passed, so a failure leaves both `out` and `pos` as they
    // were.
    out = v;
    pos += width;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// "Z", "+hh", "+hhmm" or "+hh:mm" (or with "-") over the whole rest; seconds east of UTC.
bool read_offset(std::string_view rest, int& seconds) {
    if (rest == "Z" || rest == "z") {
        seconds = 0;
        return true;
    }
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return false;
    const int sign = rest[0] == '-' ? -1 : 1;
    std::size_t pos = 1;
    int hh = 0, mm = 0;
    if (!digits(rest, pos, 2, hh)) return false;
    if (pos < rest.size()) {
        // The colon is optional: "+0530" and "+05:30" read alike, while "+05:" fails for want of
        // minutes.
        if (rest[pos] == ':') ++pos;
        if (!digits(rest, pos, 2, mm)) return false;
    }
    if (pos != rest.size() || hh > 23 || mm > 59) return false;
    // "-03:30" gives -(3 * 3600 + 30 * 60) = -12600.
    seconds = sign * (hh * 3600 + mm * 60);
    return true;
}

}  // namespace

std::optional<std::string> rfc3339_from_stored(std::string_view s) {
    const char separator = s.size() >= 11 && s[10] == 'T' ? 'T' : ' ';
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
        !expect(s, pos, '-') || !digits(s, pos, 2, day) || !expect(s, pos, separator) ||
        !digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
        !expect(s, pos, ':') || !digits(s, pos, 2, second))
        return std::nullopt;
    const chrono::year_month_day date{chrono::year(year), chrono::month(static_cast<unsigned>(month)),
                                      chrono::day(static_cast<unsigned>(day))};
    // The chrono types hold out-of-range fields without complaint; ok() is what refuses
    // 2026-02-30. A leap second written as 60 is refused too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int count = 0;
        // Nine digits fill the nanoseconds. A tenth is left unread here and refused below, not
        // rounded away.
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && count < 9) {
            nanos = nanos * 10 + (s[pos] - '0');
            ++pos;
            ++count;
        }
        if (count == 0 || (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".5" has count 1, so 5 becomes 500000000.
        for (; count < 9; ++count) nanos *= 10;
    }

    int offset = 0;
    const std::string_view rest = s.substr(pos);
    if (!rest.empty() && !read_offset(rest, offset)) return std::nullopt;

    // Local time is UTC plus the offset, hence the subtraction: 2026-01-01 00:30:00+02:00 becomes
    // 2025-12-31 22:30:00.
    const chrono::sys_seconds utc = chrono::sys_days(date) + chrono::hours(hour) + chrono::minutes(minute) +
                                    chrono::seconds(second) - chrono::seconds(offset);
    // floor rounds down also before 1970, which keeps the time of day below from going negative.
    const chrono::sys_days utc_day = chrono::floor<chrono::days>(utc);
    const chrono::year_month_day utc_date(utc_day);
    const chrono::hh_mm_ss utc_time(utc - utc_day);

    char buf[64];
    const int y = static_cast<int>(utc_date.year());
    // The offset can push the year out of 0 to 9999: 9999-12-31 23:00:00-02:00 lands in year
    // 10000, printed as "+10000".
    const char* sign = y < 0 ? "-" : (y > 9999 ? "+" : "");
    int n = std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02uT%02lld:%02lld:%02lld", sign, y < 0 ? -y : y,
                          static_cast<unsigned>(utc_date.month()), static_cast<unsigned>(utc_date.day()),
                          static_cast<long long>(utc_time.hours().count()),
                          static_cast<long long>(utc_time.minutes().count()),
                          static_cast<long long>(utc_time.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(n));
    if (nanos != 0) {
        // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120000000 prints as ".120",
        // 120500 as ".000120500".
        if (nanos % 1000000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1000000));
        else if (nanos % 1000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
        else
            n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += 'Z';
    return out;
}

}  // namespace database
