#include "support/json_text_cursor.h"

#include "support/json_text_scan.h"
#include "support/utf8.h"

#include <charconv>

namespace json_text {

// Only the plain forms: escapes of every kind and non-ASCII text are checked exactly below.
bool JsonTextCursor::read_string(std::string& out)
{
    ++m_p;
    for (;;) {
        char const* run = m_p;
        m_p += plain_json_run(m_p, std::size_t(m_end - m_p));
        append_json_bytes(out, run, m_p);
        if (m_p == m_end)
            return false;
        auto const c = static_cast<unsigned char>(*m_p);
        if (c == '"') {
            ++m_p;
            return true;
        }
        if (c < 0x20)
            return false;
        if (c == '\\') {
            if (!read_escape(out))
                return false;
            continue;
        }
        if (!read_utf8(out))
            return false;
    }
}

auto JsonTextCursor::scan_string() -> ScannedString
{
    char const* const quote = m_p++;
    for (;;) {
        m_p += plain_json_run(m_p, std::size_t(m_end - m_p));
        if (m_p == m_end)
            return {};
        auto const c = static_cast<unsigned char>(*m_p);
        if (c == '"') {
            std::string_view const text(quote + 1, std::size_t(m_p - quote - 1));
            ++m_p;
            return ScannedString{.form = StringForm::Plain, .text = text};
        }
        if (c < 0x20)
            return {};
        if (c == '\\') {
            m_p = quote;
            return ScannedString{.form = StringForm::Escaped};
        }
        if (!skip_utf8())
            return {};
    }
}

bool JsonTextCursor::read_escape(std::string& out)
{
    ++m_p;
    if (m_p == m_end)
        return false;
    char const c = *m_p++;
    switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return false;
    }
    auto first = read_hex4();
    if (!first)
        return false;
    std::uint32_t code = *first;
    if (code >= 0xDC00 && code <= 0xDFFF)
        return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
        if (!literal("\\u"))
            return false;
        auto second = read_hex4();
        if (!second || *second < 0xDC00 || *second > 0xDFFF)
            return false;
        code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
    }
    utf8::append(out, static_cast<char32_t>(code)); // a valid scalar value by now
    return true;
}

std::optional<std::uint32_t> JsonTextCursor::read_hex4()
{
    if (m_end - m_p < 4)
        return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        char const c = *m_p++;
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= std::uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= std::uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= std::uint32_t(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return value;
}

// Well-formed UTF-8 sequences, as many as follow one another, copied as they are.
bool JsonTextCursor::read_utf8(std::string& out)
{
    char const* const start = m_p;
    if (!skip_utf8())
        return false;
    append_json_bytes(out, start, m_p);
    return true;
}

bool JsonTextCursor::skip_utf8()
{
    std::size_t const run = utf8_sequence_run(m_p, std::size_t(m_end - m_p));
    m_p += run;
    return run != 0;
}

bool JsonTextCursor::read_number(Json& out)
{
    char const* start = m_p;
    bool const negative = m_p != m_end && *m_p == '-';
    if (negative)
        ++m_p;
    if (m_p == m_end)
        return false;
    if (*m_p == '0') {
        ++m_p;
    } else if (*m_p >= '1' && *m_p <= '9') {
        while (m_p != m_end && *m_p >= '0' && *m_p <= '9')
            ++m_p;
    } else {
        return false;
    }
    bool is_float = false;
    if (m_p != m_end && *m_p == '.') {
        is_float = true;
        ++m_p;
        if (m_p == m_end || *m_p < '0' || *m_p > '9')
            return false;
        while (m_p != m_end && *m_p >= '0' && *m_p <= '9')
            ++m_p;
    }
    if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
        is_float = true;
        ++m_p;
        if (m_p != m_end && (*m_p == '+' || *m_p == '-'))
            ++m_p;
        if (m_p == m_end || *m_p < '0' || *m_p > '9')
            return false;
        while (m_p != m_end && *m_p >= '0' && *m_p <= '9')
            ++m_p;
    }
    if (!is_float && !negative) {
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(start, m_p, value);
        if (error != std::errc() || end != m_p)
            return false;
        out = value;
        return true;
    }
    if (!is_float) {
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(start, m_p, value);
        if (error != std::errc() || end != m_p)
            return false;
        out = value;
        return true;
    }
    double value = 0;
    auto [end, error] = std::from_chars(start, m_p, value);
    if (error != std::errc() || end != m_p)
        return false;
    out = value;
    return true;
}

} // namespace json_text
