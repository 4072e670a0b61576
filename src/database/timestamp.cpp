#include "database/timestamp.hpp"

#include <cstdint>
#include <cstdio>

namespace database {

namespace {

// Reads exactly `width` digits at s[pos].
bool digits(std::string_view s, std::size_t& pos, std::size_t width, int& out) {
    if (pos + width > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    pos += width;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

bool is_leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(std::int64_t y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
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
        if (rest[pos] == ':') ++pos;
        if (!digits(rest, pos, 2, mm)) return false;
    }
    if (pos != rest.size() || hh > 23 || mm > 59) return false;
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
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;

    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && count < 9) {
            nanos = nanos * 10 + (s[pos] - '0');
            ++pos;
            ++count;
        }
        if (count == 0 || (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')) return std::nullopt;
        for (; count < 9; ++count) nanos *= 10;
    }

    int offset = 0;
    const std::string_view rest = s.substr(pos);
    if (!rest.empty() && !read_offset(rest, offset)) return std::nullopt;

    std::int64_t secs =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    std::int64_t in_day = secs - days * 86400;
    std::int64_t y = 0;
    int m = 0, d = 0;
    civil_from_days(days, y, m, d);

    char buf[64];
    const char* sign = y < 0 ? "-" : (y > 9999 ? "+" : "");
    const std::int64_t abs_year = y < 0 ? -y : y;
    int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02d-%02dT%02lld:%02lld:%02lld", sign,
                          static_cast<long long>(abs_year), m, d, static_cast<long long>(in_day / 3600),
                          static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    if (nanos != 0) {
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
