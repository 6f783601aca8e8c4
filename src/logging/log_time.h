// Time texts of the log: RFC 3339 stamps, the "UTC+hhmm" zone text, the 16-character UTC time key of file names,
// and the local offset from UTC. Pure apart from reading the clock and the time-zone rules; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace logging {

using LogInstant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// An offset east of UTC (negative for west), in seconds.
struct UtcOffset {
    std::int32_t seconds = 0;

    // Hours and minutes as signed parts; seconds beyond whole minutes are dropped.
    std::int32_t whole_minutes() const { return seconds / 60; }
    bool operator==(UtcOffset const&) const = default;
};

// The offset in force now under the system's time-zone rules (TZ, daylight saving); zero when unknown.
UtcOffset local_utc_offset();
UtcOffset local_utc_offset_at(LogInstant instant);
// The same with the value of TZ already read (null: unset).
UtcOffset local_utc_offset_at(LogInstant instant, char const* zone);

// RFC 3339 of the instant shown at the offset: "2025-03-14T14:30:05.123+08:00", "Z" for a zero offset, the fraction
// only when non-zero (nanoseconds without trailing zeros). "1970-01-01T00:00:00Z" when the form cannot hold it:
// a year outside 0..9999, an offset of 24 hours or more, or an offset with a seconds part.
std::string format_timestamp(LogInstant instant, UtcOffset offset);
// Appends the same text without allocating a temporary.
void append_timestamp(std::string& out, LogInstant instant, UtcOffset offset);
// Writes the same text to `out`, which has room for TIMESTAMP_CAPACITY bytes; answers its length.
inline constexpr std::size_t TIMESTAMP_CAPACITY = 40; // "2025-03-04T05:06:07.123456789+08:00" is 35
std::size_t write_timestamp(char* out, LogInstant instant, UtcOffset offset);

// "UTC+0800", "UTC-0530", "UTC+0000".
std::string time_zone_text(UtcOffset offset);
// Writes the same text to `out`, which has room for ZONE_TEXT_BYTES bytes.
inline constexpr std::size_t ZONE_TEXT_BYTES = 8;
void write_time_zone_text(char* out, UtcOffset offset);
// The UTC time as year-month-day-hour-minute joined by "-" ("2025-03-04-05-06"); "1970-01-01-00-00" when the year is
// outside 0..9999.
std::string utc_time_key(LogInstant instant);

} // namespace logging
