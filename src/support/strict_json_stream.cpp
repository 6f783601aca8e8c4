#include "support/strict_json_stream.h"

#include "support/str_cat.h"
#include "support/json_text_cursor.h"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <optional>
#include <vector>

namespace strict_json {

namespace {

// The JSON library's event interface around a StreamHandler, keeping the outside reader's depth bound. Used for
// the library's own reading of a text the fast scanner refused, so the error is the library's.
class BoundedEvents {
public:
    explicit BoundedEvents(StreamHandler& handler) : m_handler(handler) {}

    bool null() { return m_handler.null(); }
    bool boolean(bool value) { return m_handler.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return m_handler.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return m_handler.number_unsigned(value); }
    bool number_float(Json::number_float_t value, Json::string_t const&) { return m_handler.number_float(value); }
    bool string(Json::string_t& value) { return m_handler.string(value); }
    bool binary(Json::binary_t&) { return false; } // JSON text has no binary values
    bool start_object(std::size_t) { return enter() && m_handler.start_object(); }
    bool key(Json::string_t& key) { return m_handler.key(key); }
    bool end_object()
    {
        --m_depth;
        return m_handler.end_object();
    }
    bool start_array(std::size_t) { return enter() && m_handler.start_array(); }
    bool end_array()
    {
        --m_depth;
        return m_handler.end_array();
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error)
    {
        // A syntax error, or a number past the range of doubles: the library's own text, as parse_outside gives.
        m_error = OutsideReadError{ReadError::Malformed, error.what()};
        return false;
    }

    bool too_deep() const { return m_too_deep; }
    std::optional<OutsideReadError>& error() { return m_error; }

private:
    // NB: The outermost value is level 1, as in parse_outside: level OUTSIDE_MAX_DEPTH + 1 is refused.
    bool enter()
    {
        if (++m_depth <= OUTSIDE_MAX_DEPTH)
            return true;
        m_too_deep = true;
        return false;
    }

    StreamHandler& m_handler;
    std::size_t m_depth = 0;
    bool m_too_deep = false;
    std::optional<OutsideReadError> m_error;
};

class Ignores final : public StreamHandler {};

OutsideReadError too_deep_error()
{
    return OutsideReadError{ReadError::TooDeep, str_cat("nested deeper than ", OUTSIDE_MAX_DEPTH, " levels")};
}

// The library's verdict on a text the scanner refused: its reason and message, exactly as parse_outside gives.
OutsideReadError library_error(std::string_view text)
{
    Ignores ignores;
    BoundedEvents events(ignores);
    if (Json::sax_parse(text, &events))
        return OutsideReadError{ReadError::Malformed, "not one JSON value"}; // the fuzz target holds both to one verdict
    if (events.too_deep())
        return too_deep_error();
    if (auto& error = events.error())
        return std::move(*error);
    return OutsideReadError{ReadError::Malformed, "not one JSON value"};
}

// A scanner of the JSON grammar exactly as the JSON library reads it (RFC 8259, strict UTF-8, surrogate pairs
// matched, a leading byte-order mark skipped), delivering the events in the library's order. It knows only
// whether the text is well formed; the message of a refusal comes from the library.
class Scanner {
public:
    Scanner(std::string_view text, StreamHandler& handler) : m_text(text), m_handler(handler) {}

    enum class Outcome { Complete, Stopped, Refused, TooDeep };

private:
    class OpenContainers {
    public:
        bool empty() const { return m_size == 0; }
        std::size_t size() const { return m_size; }
        bool back() const { return m_objects[m_size - 1]; }
        void push_back(bool object) { m_objects[m_size++] = object; }
        void pop_back() { --m_size; }

    private:
        std::array<bool, OUTSIDE_MAX_DEPTH> m_objects {};
        std::size_t m_size = 0;
    };

public:

    Outcome run()
    {
        if (m_text.starts_with("\xEF\xBB\xBF"))
            m_at = 3;
        skip_white_space();
        // Each open container: true for an object. NB: A plain array of flags, as the packed vector<bool> costs
        // every push, pop and look a bit's arithmetic, and this is the reader's busiest state.
        OpenContainers open;
        for (;;) {
            // A value is due here.
            if (m_at >= m_text.size())
                return Outcome::Refused;
            char const c = m_text[m_at];
            if (c == '{' || c == '[') {
                ++m_at;
                if (open.size() >= OUTSIDE_MAX_DEPTH)
                    return Outcome::TooDeep;
                bool const object = c == '{';
                open.push_back(object);
                if (!(object ? m_handler.start_object() : m_handler.start_array()))
                    return Outcome::Stopped;
                skip_white_space();
                if (m_at < m_text.size() && m_text[m_at] == (object ? '}' : ']')) {
                    ++m_at;
                    open.pop_back();
                    if (!(object ? m_handler.end_object() : m_handler.end_array()))
                        return Outcome::Stopped;
                } else {
                    if (object) {
                        auto const key = read_key();
                        if (key != Outcome::Complete)
                            return key;
                    }
                    continue;
                }
            } else {
                auto const scalar = read_scalar();
                if (scalar != Outcome::Complete)
                    return scalar;
            }
            // A value has ended: a comma, the end of its container, or the end of the text.
            for (;;) {
                skip_white_space();
                if (open.empty()) {
                    if (m_at != m_text.size())
                        return Outcome::Refused;
                    return Outcome::Complete;
                }
                if (m_at >= m_text.size())
                    return Outcome::Refused;
                char const next = m_text[m_at++];
                bool const object = open.back();
                if (next == ',') {
                    skip_white_space();
                    if (object) {
                        auto const key = read_key();
                        if (key != Outcome::Complete)
                            return key;
                    }
                    break;
                }
                if (next != (object ? '}' : ']'))
                    return Outcome::Refused;
                open.pop_back();
                if (!(object ? m_handler.end_object() : m_handler.end_array()))
                    return Outcome::Stopped;
            }
        }
    }

private:
    void skip_white_space()
    {
        while (m_at < m_text.size()) {
            char const c = m_text[m_at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_at;
        }
    }

    // A key, its colon and the white space before its value.
    Outcome read_key()
    {
        if (m_at >= m_text.size() || m_text[m_at] != '"' || !read_string())
            return Outcome::Refused;
        skip_white_space();
        if (m_at >= m_text.size() || m_text[m_at] != ':')
            return Outcome::Refused;
        ++m_at;
        if (!m_handler.key(m_read))
            return Outcome::Stopped;
        skip_white_space();
        return Outcome::Complete;
    }

    Outcome read_scalar()
    {
        char const c = m_text[m_at];
        bool taken = false;
        switch (c) {
        case '"':
            if (!read_string())
                return Outcome::Refused;
            taken = m_handler.string(m_read);
            break;
        case 't':
            if (!literal("true"))
                return Outcome::Refused;
            taken = m_handler.boolean(true);
            break;
        case 'f':
            if (!literal("false"))
                return Outcome::Refused;
            taken = m_handler.boolean(false);
            break;
        case 'n':
            if (!literal("null"))
                return Outcome::Refused;
            taken = m_handler.null();
            break;
        default:
            return read_number();
        }
        return taken ? Outcome::Complete : Outcome::Stopped;
    }

    bool literal(std::string_view word)
    {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    // A string from its opening quote into m_read: its bytes in the text when it has no escape, else decoded into
    // m_string; false when it is not well formed.
    bool read_string()
    {
        char const* const quote = m_text.data() + m_at;
        json_text::JsonTextCursor cursor(m_text.substr(m_at));
        auto const scanned = cursor.scan_string();
        bool read = scanned.form == json_text::JsonTextCursor::StringForm::Plain;
        if (read) {
            m_read = scanned.text;
        } else if (scanned.form == json_text::JsonTextCursor::StringForm::Escaped) {
            m_string.clear();
            read = cursor.read_string(m_string);
            m_read = m_string;
        }
        m_at += static_cast<std::size_t>(cursor.position() - quote);
        return read;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // A number in the JSON grammar: an integer that fits stays one (negative ones signed), anything else is a
    // double, and one past the range of doubles is refused, as the library reads them.
    Outcome read_number()
    {
        std::size_t const start = m_at;
        bool const negative = m_text[m_at] == '-';
        if (negative)
            ++m_at;
        if (m_at >= m_text.size() || !is_digit(m_text[m_at]))
            return Outcome::Refused;
        if (m_text[m_at] == '0')
            ++m_at;
        else
            while (m_at < m_text.size() && is_digit(m_text[m_at]))
                ++m_at;
        bool integer = true;
        if (m_at < m_text.size() && m_text[m_at] == '.') {
            integer = false;
            ++m_at;
            if (m_at >= m_text.size() || !is_digit(m_text[m_at]))
                return Outcome::Refused;
            while (m_at < m_text.size() && is_digit(m_text[m_at]))
                ++m_at;
        }
        if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
            integer = false;
            ++m_at;
            if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-'))
                ++m_at;
            if (m_at >= m_text.size() || !is_digit(m_text[m_at]))
                return Outcome::Refused;
            while (m_at < m_text.size() && is_digit(m_text[m_at]))
                ++m_at;
        }
        char const* first = m_text.data() + start;
        char const* last = m_text.data() + m_at;
        if (integer && !negative) {
            std::uint64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc())
                return m_handler.number_unsigned(value) ? Outcome::Complete : Outcome::Stopped;
        } else if (integer) {
            std::int64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc())
                return m_handler.number_integer(value) ? Outcome::Complete : Outcome::Stopped;
        }
        auto const value = to_double(first, last);
        if (!value)
            return Outcome::Refused; // past the range of doubles
        return m_handler.number_float(*value) ? Outcome::Complete : Outcome::Stopped;
    }

    // NB: Correctly rounded like the library's strtod. A value that underflows is the strtod result (zero or a
    // subnormal), which from_chars does not give; strtod reads it in the C locale, as the library's own
    // replacement of the decimal point makes it.
    static std::optional<double> to_double(char const* first, char const* last)
    {
        double value = 0;
        auto const converted = std::from_chars(first, last, value);
        if (converted.ec == std::errc())
            return value;
        static locale_t const C_LOCALE = newlocale(LC_ALL_MASK, "C", locale_t(0));
        std::string const copy(first, last);
        value = strtod_l(copy.c_str(), nullptr, C_LOCALE);
        if (value == HUGE_VAL || value == -HUGE_VAL)
            return std::nullopt;
        return value;
    }

    std::string_view m_text;
    StreamHandler& m_handler;
    std::size_t m_at = 0;
    std::string m_string;      // the current string or key when it has escapes, decoded
    std::string_view m_read;   // the current string or key: in the text or in m_string
};

} // namespace

std::expected<StreamEnd, OutsideReadError> parse_outside_stream(std::string_view text, StreamHandler& handler)
{
    // NB: The library would take a NUL for the end of the text and accept whatever follows it.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(OutsideReadError{ReadError::Malformed, "a NUL byte in the text"});
    switch (Scanner(text, handler).run()) {
    case Scanner::Outcome::Complete:
        return StreamEnd::Complete;
    case Scanner::Outcome::Stopped:
        return StreamEnd::Stopped;
    case Scanner::Outcome::TooDeep:
        return std::unexpected(too_deep_error());
    case Scanner::Outcome::Refused:
        return std::unexpected(library_error(text));
    }
    std::unreachable();
}

} // namespace strict_json
