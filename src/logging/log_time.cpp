#include "logging/log_time.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

namespace logging {

namespace {

struct CivilTime {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanos;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day)
{
    days += 719468;
    std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    auto doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// The whole seconds since the epoch and the nanoseconds after them; the nanoseconds are never negative.
std::pair<std::int64_t, std::int64_t> split_seconds(LogInstant instant)
{
    std::int64_t const nanos_total = instant.time_since_epoch().count();
    std::int64_t seconds = nanos_total / 1'000'000'000;
    std::int64_t nanos = nanos_total % 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        seconds -= 1;
    }
    return { seconds, nanos };
}

CivilTime civil_time_of(std::int64_t seconds, std::int64_t nanos, std::int64_t offset_seconds)
{
    seconds += offset_seconds;
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    CivilTime civil{};
    civil_from_days(days, civil.year, civil.month, civil.day);
    civil.hour = static_cast<unsigned>(rest / 3600);
    civil.minute = static_cast<unsigned>(rest / 60 % 60);
    civil.second = static_cast<unsigned>(rest % 60);
    civil.nanos = static_cast<std::uint32_t>(nanos);
    return civil;
}

CivilTime civil_time(LogInstant instant, std::int64_t offset_seconds)
{
    auto const [seconds, nanos] = split_seconds(instant);
    return civil_time_of(seconds, nanos, offset_seconds);
}

void put_digits(std::string& out, std::uint64_t value, int width)
{
    char digits[20];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<std::size_t>(width));
}

// The same into a buffer the caller sized; answers the end.
char* put_digits(char* at, std::uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

bool formattable(CivilTime const& civil) { return civil.year >= 0 && civil.year <= 9999; }

constexpr std::string_view EPOCH_STAMP = "1970-01-01T00:00:00Z";

} // namespace

static UtcOffset offset_from_rules(std::int64_t seconds)
{
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!localtime_r(&time, &local))
        return UtcOffset{};
    return UtcOffset{static_cast<std::int32_t>(local.tm_gmtoff)};
}

UtcOffset local_utc_offset_at(LogInstant instant) { return local_utc_offset_at(instant, std::getenv("TZ")); }

UtcOffset local_utc_offset_at(LogInstant instant, char const* zone)
{
    // The C library evaluates the zone's rule text for every call on current dates, which costs more than the rest
    // of a record's time fields. Offsets change only at whole seconds, and the zone only when TZ changes (followed
    // by tzset), so one answer per second and TZ value serves every record of that second.
    struct Cached {
        std::int64_t second = 0;
        std::string zone;
        bool zone_set = false;
        bool filled = false;
        UtcOffset offset;
    };
    thread_local Cached s_cached;
    auto seconds = std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
    bool same_zone = s_cached.zone_set == (zone != nullptr) && (!zone || s_cached.zone == zone);
    if (s_cached.filled && s_cached.second == seconds && same_zone)
        return s_cached.offset;
    s_cached.offset = offset_from_rules(seconds);
    s_cached.second = seconds;
    s_cached.zone_set = zone != nullptr;
    s_cached.zone = zone ? zone : "";
    s_cached.filled = true;
    return s_cached.offset;
}

UtcOffset local_utc_offset() { return local_utc_offset_at(std::chrono::system_clock::now()); }

namespace {

constexpr std::size_t SECOND_TEXT_BYTES = 19; // "2025-03-04T05:06:07"

// The date and time of day of one whole second at one offset, as a stamp starts.
struct SecondText {
    std::int64_t second = 0;
    std::int32_t offset = 0;
    bool filled = false;
    char text[SECOND_TEXT_BYTES];
};

// Records come many to a second, each with a UTC and a local stamp: the calendar part of the last second at each of
// two offsets is kept, so most stamps only add their fraction and zone to a copy of it.
// Answers nothing when the second falls outside the years a stamp can show.
SecondText const* second_text(std::int64_t second, std::int32_t offset)
{
    thread_local std::array<SecondText, 2> s_texts;
    thread_local std::size_t s_next = 0;
    for (auto const& kept : s_texts) {
        if (kept.filled && kept.second == second && kept.offset == offset)
            return &kept;
    }
    auto const civil = civil_time_of(second, 0, offset);
    if (!formattable(civil))
        return nullptr;
    auto& text = s_texts[s_next];
    s_next = (s_next + 1) % s_texts.size();
    char* at = put_digits(text.text, static_cast<std::uint64_t>(civil.year), 4);
    *at++ = '-';
    at = put_digits(at, civil.month, 2);
    *at++ = '-';
    at = put_digits(at, civil.day, 2);
    *at++ = 'T';
    at = put_digits(at, civil.hour, 2);
    *at++ = ':';
    at = put_digits(at, civil.minute, 2);
    *at++ = ':';
    (void)put_digits(at, civil.second, 2);
    text.second = second;
    text.offset = offset;
    text.filled = true;
    return &text;
}

} // namespace

std::size_t write_timestamp(char* out, LogInstant instant, UtcOffset offset)
{
    std::int32_t magnitude = offset.seconds < 0 ? -offset.seconds : offset.seconds;
    auto epoch = [&] {
        EPOCH_STAMP.copy(out, EPOCH_STAMP.size());
        return EPOCH_STAMP.size();
    };
    if (magnitude >= 24 * 3600 || magnitude % 60 != 0)
        return epoch();
    auto const [second, nanos] = split_seconds(instant);
    auto const* calendar = second_text(second, offset.seconds);
    if (!calendar)
        return epoch();
    // NB: Every record writes two stamps; written in place, one costs a few dozen instructions instead of a
    // growth check per character.
    std::memcpy(out, calendar->text, SECOND_TEXT_BYTES);
    char* at = out + SECOND_TEXT_BYTES;
    if (nanos != 0) {
        auto fraction = static_cast<std::uint32_t>(nanos);
        int width = 9;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --width;
        }
        *at++ = '.';
        at = put_digits(at, fraction, width);
    }
    if (magnitude == 0) {
        *at++ = 'Z';
    } else {
        *at++ = offset.seconds < 0 ? '-' : '+';
        at = put_digits(at, static_cast<std::uint64_t>(magnitude / 3600), 2);
        *at++ = ':';
        at = put_digits(at, static_cast<std::uint64_t>(magnitude / 60 % 60), 2);
    }
    return static_cast<std::size_t>(at - out);
}

void append_timestamp(std::string& out, LogInstant instant, UtcOffset offset)
{
    char stamp[TIMESTAMP_CAPACITY];
    out.append(stamp, write_timestamp(stamp, instant, offset));
}

std::string format_timestamp(LogInstant instant, UtcOffset offset)
{
    std::string out;
    append_timestamp(out, instant, offset);
    return out;
}

void write_time_zone_text(char* out, UtcOffset offset)
{
    std::int32_t minutes = offset.whole_minutes();
    std::string_view const sign = minutes < 0 ? "UTC-" : "UTC+";
    sign.copy(out, sign.size());
    auto magnitude = static_cast<std::uint64_t>(minutes < 0 ? -minutes : minutes);
    char* at = put_digits(out + sign.size(), magnitude / 60 % 100, 2);
    (void)put_digits(at, magnitude % 60, 2);
}

std::string time_zone_text(UtcOffset offset)
{
    char text[ZONE_TEXT_BYTES];
    write_time_zone_text(text, offset);
    return std::string(text, ZONE_TEXT_BYTES);
}

std::string utc_time_key(LogInstant instant)
{
    auto civil = civil_time(instant, 0);
    if (!formattable(civil))
        return "1970-01-01-00-00";
    std::string out;
    put_digits(out, static_cast<std::uint64_t>(civil.year), 4);
    for (unsigned part : {civil.month, civil.day, civil.hour, civil.minute}) {
        out.push_back('-');
        put_digits(out, part, 2);
    }
    return out;
}

} // namespace logging
