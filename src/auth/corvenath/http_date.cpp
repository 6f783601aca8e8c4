#include "auth/corvenath/http_date.h"

#include <array>
#include <cstdint>

namespace auth_corvenath {

namespace {

constexpr std::array<std::string_view, 7> SHORT_DAYS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> LONG_DAYS = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Fields {
    int year = 0;
    unsigned month = 0; // 1..12
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

// Reads text left to right; every reader fails the whole parse on a mismatch.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool literal(std::string_view expected)
    {
        if (!m_text.starts_with(expected))
            return false;
        m_text.remove_prefix(expected.size());
        return true;
    }

    template <std::size_t N>
    bool one_of(std::array<std::string_view, N> const& names, unsigned& index)
    {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = static_cast<unsigned>(i);
                return true;
            }
        }
        return false;
    }

    bool digits(std::size_t count, unsigned& value)
    {
        if (m_text.size() < count)
            return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = m_text[i];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        m_text.remove_prefix(count);
        return true;
    }

    bool time(Fields& fields)
    {
        return digits(2, fields.hour) && literal(":") && digits(2, fields.minute) && literal(":")
            && digits(2, fields.second);
    }

    bool month(Fields& fields)
    {
        unsigned index = 0;
        if (!one_of(MONTHS, index))
            return false;
        fields.month = index + 1;
        return true;
    }

    [[nodiscard]] bool done() const { return m_text.empty(); }

private:
    std::string_view m_text;
};

bool imf_fixdate(std::string_view text, Fields& fields)
{
    Reader reader(text);
    unsigned weekday = 0, year = 0;
    bool ok = reader.one_of(SHORT_DAYS, weekday) && reader.literal(", ") && reader.digits(2, fields.day)
        && reader.literal(" ") && reader.month(fields) && reader.literal(" ") && reader.digits(4, year)
        && reader.literal(" ") && reader.time(fields) && reader.literal(" GMT") && reader.done();
    fields.year = static_cast<int>(year);
    return ok;
}

bool rfc850_date(std::string_view text, Fields& fields)
{
    Reader reader(text);
    unsigned weekday = 0, year = 0;
    bool ok = reader.one_of(LONG_DAYS, weekday) && reader.literal(", ") && reader.digits(2, fields.day)
        && reader.literal("-") && reader.month(fields) && reader.literal("-") && reader.digits(2, year)
        && reader.literal(" ") && reader.time(fields) && reader.literal(" GMT") && reader.done();
    fields.year = static_cast<int>(year < 70 ? 2000 + year : 1900 + year);
    return ok;
}

bool asctime_date(std::string_view text, Fields& fields)
{
    Reader reader(text);
    unsigned weekday = 0, year = 0;
    bool ok = reader.one_of(SHORT_DAYS, weekday) && reader.literal(" ") && reader.month(fields) && reader.literal(" ");
    if (!ok)
        return false;
    // The day is two digits or a space and one digit.
    if (reader.literal(" "))
        ok = reader.digits(1, fields.day);
    else
        ok = reader.digits(2, fields.day);
    ok = ok && reader.literal(" ") && reader.time(fields) && reader.literal(" ") && reader.digits(4, year) && reader.done();
    fields.year = static_cast<int>(year);
    return ok;
}

} // namespace

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text)
{
    Fields fields;
    if (!imf_fixdate(text, fields) && !rfc850_date(text, fields) && !asctime_date(text, fields))
        return std::nullopt;
    using namespace std::chrono;
    year_month_day const date{year{fields.year}, month{fields.month}, day{fields.day}};
    // A leap second (60) is accepted as the last second of its minute.
    if (!date.ok() || fields.hour > 23 || fields.minute > 59 || fields.second > 60)
        return std::nullopt;
    auto const second = std::min(fields.second, 59u);
    return sys_days(date) + hours(fields.hour) + minutes(fields.minute) + seconds(second);
}

} // namespace auth_corvenath
