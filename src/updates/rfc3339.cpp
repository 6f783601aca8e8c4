/*
 * Turns an RFC 3339 text into a UTC instant by fixed positions. The six digit groups are read
 * first, then the separators between them, then calendar and clock ranges, and last the tail of
 * fraction and offset, whose length varies. The later steps index the text directly and rely on
 * the length the earlier ones have proved, so their order matters.
 */
#include "updates/rfc3339.h"

namespace updates {

namespace {

// Wants exactly `count` ASCII digits: a text that ends too soon gives nothing instead of a read
// past its end, and a sign or blank is refused.
std::optional<int> rfc3339_digits(std::string_view text, std::size_t at, std::size_t count)
{
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

std::optional<Rfc3339Time> parse_rfc3339(std::string_view text)
{
    using namespace std::chrono;
    auto const year = rfc3339_digits(text, 0, 4);
    auto const month = rfc3339_digits(text, 5, 2);
    auto const day = rfc3339_digits(text, 8, 2);
    auto const hour = rfc3339_digits(text, 11, 2);
    auto const minute = rfc3339_digits(text, 14, 2);
    auto const second = rfc3339_digits(text, 17, 2);
    // The seconds end before index 19, so a size of at least 20 is what makes reading text[19]
    // below valid.
    if (!year || !month || !day || !hour || !minute || !second || text.size() < 20)
        return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    year_month_day const date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;

    std::size_t at = 19;
    microseconds fraction{0};
    if (text[at] == '.') {
        ++at;
        auto const start = at;
        // Falls from 100,000 to 1 over six digits and is 0 after that: ".25" adds 200,000 + 50,000
        // microseconds, and a seventh digit adds nothing.
        std::int64_t scale = 100'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += microseconds((text[at] - '0') * scale);
            scale /= 10;
            ++at;
        }
        if (at == start)
            return std::nullopt;
    }
    if (at >= text.size())
        return std::nullopt;
    minutes offset{0};
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        auto const offset_hours = rfc3339_digits(text, at + 1, 2);
        auto const offset_minutes = rfc3339_digits(text, at + 4, 2);
        if (!offset_hours || !offset_minutes || at + 3 >= text.size() || text[at + 3] != ':' || *offset_hours > 23
            || *offset_minutes > 59)
            return std::nullopt;
        offset = hours(*offset_hours) + minutes(*offset_minutes);
        if (text[at] == '-')
            offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;
    auto const seconds_of_day = hours(*hour) + minutes(*minute) + seconds(std::min(*second, 59));
    // Subtracting the offset gives UTC: 12:00:00-05:00 has an offset of -300 minutes and becomes
    // 17:00:00Z.
    return Rfc3339Time(sys_days(date).time_since_epoch() + seconds_of_day + fraction - offset);
}

} // namespace updates
