#include "logging/log_time.h"

#include "logging/log_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using logging::LogInstant;
using logging::UtcOffset;

LogInstant utc(int year, unsigned month, unsigned day, int hour, int minute, int second, long nanos = 0)
{
    auto date = sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day));
    return LogInstant(date.time_since_epoch() + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos));
}

UtcOffset offset(int hours_east, int minutes_east = 0, int seconds_east = 0)
{
    return UtcOffset{hours_east * 3600 + minutes_east * 60 + seconds_east};
}

TEST(FormatTimestamp, Rfc3339AtTheOffset)
{
    struct Row {
        char const* name;
        LogInstant instant;
        UtcOffset offset;
        char const* expected;
    };
    auto sample = utc(2025, 3, 14, 6, 30, 5, 123'000'000);
    Row const rows[] = {
        {"utc", sample, offset(0), "2025-03-14T06:30:05.123Z"},
        {"east", sample, offset(8), "2025-03-14T14:30:05.123+08:00"},
        {"half hour west", sample, offset(-5, -30), "2025-03-14T01:00:05.123-05:30"},
        {"whole second", utc(2025, 3, 14, 6, 30, 5), offset(0), "2025-03-14T06:30:05Z"},
        {"nanoseconds", utc(2025, 3, 14, 6, 30, 5, 1), offset(0), "2025-03-14T06:30:05.000000001Z"},
        {"trailing zeros dropped", utc(2025, 3, 14, 6, 30, 5, 120'450'000), offset(0), "2025-03-14T06:30:05.12045Z"},
        {"day changes east", utc(2024, 12, 31, 20, 0, 0), offset(8), "2025-01-01T04:00:00+08:00"},
        {"leap day", utc(2024, 2, 29, 23, 59, 59), offset(0), "2024-02-29T23:59:59Z"},
        {"before 1970", utc(1969, 12, 31, 23, 59, 59, 500'000'000), offset(0), "1969-12-31T23:59:59.5Z"},
        {"offset of a day", sample, offset(24), "1970-01-01T00:00:00Z"},
        {"offset with seconds", sample, offset(0, 30, 15), "1970-01-01T00:00:00Z"},
        // The calendar part of a second is kept per offset; after other seconds and offsets it is not stale.
        {"the first second again", sample, offset(8), "2025-03-14T14:30:05.123+08:00"},
        {"the next second", utc(2025, 3, 14, 6, 30, 6), offset(8), "2025-03-14T14:30:06+08:00"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(logging::format_timestamp(row.instant, row.offset), row.expected);
    }
}

TEST(TimeTexts, ZoneTextAndTimeKey)
{
    EXPECT_EQ(logging::time_zone_text(offset(8)), "UTC+0800");
    EXPECT_EQ(logging::time_zone_text(offset(-5, -30)), "UTC-0530");
    EXPECT_EQ(logging::time_zone_text(offset(0)), "UTC+0000");
    EXPECT_EQ(logging::time_zone_text(offset(5, 45, 30)), "UTC+0545") << "seconds are dropped";
    EXPECT_EQ(logging::utc_time_key(utc(2025, 3, 4, 5, 6, 59)), "2025-03-04-05-06");
}

TEST(LocalUtcOffset, FollowsTheTimeZoneRules)
{
    struct Row {
        char const* zone;
        LogInstant instant;
        UtcOffset expected;
    };
    Row const rows[] = {
        {"Asia/Shanghai", utc(2025, 3, 4, 5, 6, 0), offset(8)},
        {"UTC", utc(2025, 3, 4, 5, 6, 0), offset(0)},
        {"America/New_York", utc(2025, 1, 15, 12, 0, 0), offset(-5)},
        {"America/New_York", utc(2025, 7, 15, 12, 0, 0), offset(-4)},
        {"Asia/Kolkata", utc(2025, 7, 15, 12, 0, 0), offset(5, 30)},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.zone);
        log_test::ScopedEnv env;
        env.set("TZ", row.zone);
        EXPECT_EQ(logging::local_utc_offset_at(row.instant), row.expected);
    }
}

} // namespace
