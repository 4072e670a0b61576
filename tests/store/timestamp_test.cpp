/*
 * Feeds stored timestamp texts to rfc3339_from_stored and compares each answer with the expected
 * UTC text, or with nullopt where the text must be refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "database/timestamp.hpp"

namespace {

TEST(Timestamp, WritesStoredTextsAsRfc3339Utc) {
    struct Case {
        std::string_view stored;
        std::optional<std::string> answered;
    };
    // An offset is subtracted to reach UTC, which can change the date: 00:30 at +01 on 1 January
    // is 23:30 on 31 December. Without an offset the text is taken as UTC. Fractions are filled up
    // to three, six or nine digits, so .5 becomes .500 and .1234 becomes .123400, and a zero
    // fraction is dropped. 29 February passes in 2024 but not in 2025.
    const Case cases[] = {
        {"2026-01-02 03:04:05", "2026-01-02T03:04:05Z"},
        {"2026-01-02T03:04:05", "2026-01-02T03:04:05Z"},
        {"2026-01-02T03:04:05+02:00", "2026-01-02T01:04:05Z"},
        {"2026-01-02 03:04:05-0130", "2026-01-02T04:34:05Z"},
        {"2026-01-01T00:30:00+01", "2025-12-31T23:30:00Z"},
        {"2024-02-29 23:59:59-01:00", "2024-03-01T00:59:59Z"},
        {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
        {"2026-01-02 03:04:05.5", "2026-01-02T03:04:05.500Z"},
        {"2026-01-02 03:04:05.000", "2026-01-02T03:04:05Z"},
        {"2026-01-02 03:04:05.123456", "2026-01-02T03:04:05.123456Z"},
        {"2026-01-02 03:04:05.1234", "2026-01-02T03:04:05.123400Z"},
        {"2026-01-02 03:04:05.000000001", "2026-01-02T03:04:05.000000001Z"},
        {"2026-01-02T03:04:05.25+00:00", "2026-01-02T03:04:05.250Z"},
        // Not timestamps: the read fails.
        {"", std::nullopt},
        {"2026-01-02", std::nullopt},
        {"2026-13-02 03:04:05", std::nullopt},
        {"2025-02-29 03:04:05", std::nullopt},
        {"2026-01-02 24:00:00", std::nullopt},
        {"2026-01-02T03:04:05 ", std::nullopt},
        {"2026-01-02 03:04:05.", std::nullopt},
        {"2026-01-02 03:04:05.1234567891", std::nullopt},
        {"2026-01-02 03:04:05+2", std::nullopt},
        {"2026-01-02X03:04:05", std::nullopt},
        {"now", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(database::rfc3339_from_stored(c.stored), c.answered);
    }
}

}  // namespace
