/*
 * Reads string and number tokens by moving one pointer through the text. read_string collects the
 * pieces that read_string_pieces hands out, while scan_string first tries to give a view without a
 * copy. A failed read can leave the cursor inside the token and read_string's output partly
 * filled, so a caller that falls back to another parser must start from a place it saved itself.
 */
#include "support/json_text_cursor.h"

#include "support/json_text_scan.h"
#include "support/utf8.h"

#include <charconv>

namespace json_text {

namespace {

// The decoded string, appended.
struct DecodedPieces {
    std::string& out;
    void bytes(char const* first, std::size_t size) { out.append(first, size); }
    void code_point(char32_t code)
    {
        if (code < 0x80)
            out += static_cast<char>(code);
        else
            utf8::append(out, code); // a valid scalar value by now
    }
};

} // namespace

bool JsonTextCursor::read_string(std::string& out)
{
    DecodedPieces pieces{out};
    return read_string_pieces(pieces);
}

auto JsonTextCursor::scan_string() -> ScannedString
{
    // The quote's place is kept because an escape found later sends the cursor back to it.
    char const* const quote = m_p++;
    m_p += plain_json_run<HighBytes::Plain>(m_p, std::size_t(m_end - m_p));
    if (m_p == m_end)
        return {};
    auto const c = static_cast<unsigned char>(*m_p);
    if (c == '"') {
        // The view points into the text itself, so it is good only as long as that text lives.
        std::string_view const text(quote + 1, std::size_t(m_p - quote - 1));
        ++m_p;
        return ScannedString{.form = StringForm::Plain, .text = text};
    }
    if (c == '\\') {
        m_p = quote;
        return ScannedString{.form = StringForm::Escaped};
    }
    return {}; // a control character
}

std::optional<char32_t> JsonTextCursor::read_unicode_escape()
{
    if (!literal("\\u"))
        return std::nullopt;
    auto first = read_hex4();
    if (!first)
        return std::nullopt;
    std::uint32_t code = *first;
    // A low surrogate with no high one before it stands for no character.
    if (code >= 0xDC00 && code <= 0xDFFF)
        return std::nullopt;
    if (code >= 0xD800 && code <= 0xDBFF) {
        if (!literal("\\u"))
            return std::nullopt;
        auto second = read_hex4();
        if (!second || *second < 0xDC00 || *second > 0xDFFF)
            return std::nullopt;
        code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
    }
    return static_cast<char32_t>(code);
}

std::optional<std::uint32_t> JsonTextCursor::read_hex4()
{
    // Checked once for all four digits, so the loop needs no end test.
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

bool JsonTextCursor::read_number(Json& out)
{
    char const* start = m_p;
    bool const negative = m_p != m_end && *m_p == '-';
    if (negative)
        ++m_p;
    if (m_p == m_end)
        return false;
    if (*m_p == '0') {
        // No digit is taken after a leading zero: "012" reads as 0 and leaves the cursor at "12".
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
        // An integer past 64 bits, such as 18446744073709551616, is refused here and does not fall
        // through to the double below.
        if (error != std::errc() || end != m_p)
            return false;
        out = value;
        return true;
    }
    // "-0" comes out as the integer 0, whereas "-0.0" becomes a double and keeps its sign.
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
    // A value out of a double's range, such as 1e400, is refused as well.
    if (error != std::errc() || end != m_p)
        return false;
    out = value;
    return true;
}

} // namespace json_text
