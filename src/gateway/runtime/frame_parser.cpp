#include "gateway/runtime/frame_parser.h"

#include "gateway/runtime/json_text_scan.h"
#include "support/strict_json.h"
#include "support/utf8.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace gateway_runtime {

namespace {

// Deeper documents go to the general parser, which keeps its own stack instead of recursing.
constexpr int MAX_PARSE_DEPTH = 256;

class FastReader {
public:
    explicit FastReader(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

    std::optional<Json> document()
    {
        skip_space();
        Json value;
        if (!read_value(value, 0))
            return std::nullopt;
        skip_space();
        if (m_p != m_end)
            return std::nullopt;
        return value;
    }

private:
    void skip_space()
    {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    bool literal(std::string_view word)
    {
        if (std::size_t(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word)
            return false;
        m_p += word.size();
        return true;
    }

    bool read_value(Json& out, int depth)
    {
        if (m_p == m_end || depth > MAX_PARSE_DEPTH)
            return false;
        switch (*m_p) {
        case '{':
            return read_object(out, depth);
        case '[':
            return read_array(out, depth);
        case '"': {
            std::string text;
            if (!read_string(text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't':
            out = true;
            return literal("true");
        case 'f':
            out = false;
            return literal("false");
        case 'n':
            out = nullptr;
            return literal("null");
        default:
            return read_number(out);
        }
    }

    bool read_object(Json& out, int depth)
    {
        ++m_p;
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        skip_space();
        if (m_p != m_end && *m_p == '}') {
            ++m_p;
            return true;
        }
        for (;;) {
            skip_space();
            std::string key;
            if (m_p == m_end || *m_p != '"' || !read_string(key))
                return false;
            skip_space();
            if (m_p == m_end || *m_p != ':')
                return false;
            ++m_p;
            skip_space();
            // NB: A repeated key keeps its last value, as the general parser does.
            if (!read_value(members[std::move(key)], depth + 1))
                return false;
            skip_space();
            if (m_p == m_end)
                return false;
            if (*m_p == '}') {
                ++m_p;
                return true;
            }
            if (*m_p++ != ',')
                return false;
        }
    }

    bool read_array(Json& out, int depth)
    {
        ++m_p;
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        skip_space();
        if (m_p != m_end && *m_p == ']') {
            ++m_p;
            return true;
        }
        for (;;) {
            skip_space();
            if (!read_value(items.emplace_back(), depth + 1))
                return false;
            skip_space();
            if (m_p == m_end)
                return false;
            if (*m_p == ']') {
                ++m_p;
                return true;
            }
            if (*m_p++ != ',')
                return false;
        }
    }

    // Only the plain forms: escapes of every kind and non-ASCII text are checked exactly below.
    bool read_string(std::string& out)
    {
        ++m_p;
        for (;;) {
            char const* run = m_p;
            m_p += plain_json_run(m_p, std::size_t(m_end - m_p));
            out.append(run, m_p);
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

    bool read_escape(std::string& out)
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
        append_utf8(out, code);
        return true;
    }

    std::optional<std::uint32_t> read_hex4()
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

    static void append_utf8(std::string& out, std::uint32_t code)
    {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    // One well-formed UTF-8 sequence, copied as it is.
    bool read_utf8(std::string& out)
    {
        auto const sequence = utf8::measure_sequence(std::string_view(m_p, std::size_t(m_end - m_p)), 0);
        if (!sequence.well_formed)
            return false;
        out.append(m_p, sequence.length);
        m_p += sequence.length;
        return true;
    }

    // Integers that fit become integers (unsigned when not negative), everything else a double, as the general
    // parser does; anything unusual (overflow, odd forms) is left to it.
    bool read_number(Json& out)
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

    char const* m_p;
    char const* m_end;
};

} // namespace

std::optional<Json> parse_frame_fast(std::string_view text) { return FastReader(text).document(); }

std::expected<Json, std::string> parse_gateway_frame(std::string_view text)
{
    if (auto value = parse_frame_fast(text))
        return std::move(*value);
    // Serialising and forwarding a value recurses once per level, so a frame nested too deep is refused like
    // any other invalid one.
    auto value = strict_json::parse_outside(text);
    if (!value)
        return std::unexpected(std::move(value.error().message));
    return std::move(*value);
}

} // namespace gateway_runtime
