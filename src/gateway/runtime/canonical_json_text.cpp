#include "gateway/runtime/canonical_json_text.h"

#include "gateway/runtime/json_text_output.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

namespace gateway_runtime {

using namespace json_text;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The order of the keys of the frame reader's objects (std::string's: byte by byte, unsigned), inline: keys are
// short and mostly differ in their first bytes, where a call to memcmp would cost more than the comparison.
bool key_before(std::string_view a, std::string_view b)
{
    std::size_t const common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

using ByteOutput = JsonTextOutput<Bytes>;

// An escaped string's pieces written as the general serialiser writes the string they make: the bytes as they
// are, each escape in its canonical form (the short one, \u00XX for other controls, the character itself for
// the rest).
class CanonicalPieces {
public:
    explicit CanonicalPieces(ByteOutput& out) : m_out(out) {}

    void bytes(char const* first, std::size_t size) { m_out.append(first, size); }
    void code_point(char32_t code)
    {
        static constexpr char HEX[] = "0123456789abcdef";
        switch (code) {
        case U'"': return m_out.append(std::string_view("\\\""));
        case U'\\': return m_out.append(std::string_view("\\\\"));
        case U'\b': return m_out.append(std::string_view("\\b"));
        case U'\f': return m_out.append(std::string_view("\\f"));
        case U'\n': return m_out.append(std::string_view("\\n"));
        case U'\r': return m_out.append(std::string_view("\\r"));
        case U'\t': return m_out.append(std::string_view("\\t"));
        default: break;
        }
        if (code < 0x20) {
            char const escape[] = {'\\', 'u', '0', '0', HEX[code >> 4], HEX[code & 15]};
            return m_out.append(escape, sizeof escape);
        }
        char sequence[4];
        m_out.append(sequence, encode_utf8(code, sequence));
    }

private:
    // A scalar value's UTF-8 bytes into `to`; their count.
    static std::size_t encode_utf8(char32_t code, char* to)
    {
        if (code < 0x80) {
            to[0] = static_cast<char>(code);
            return 1;
        }
        if (code < 0x800) {
            to[0] = static_cast<char>(0xC0 | (code >> 6));
            to[1] = static_cast<char>(0x80 | (code & 0x3F));
            return 2;
        }
        if (code < 0x10000) {
            to[0] = static_cast<char>(0xE0 | (code >> 12));
            to[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            to[2] = static_cast<char>(0x80 | (code & 0x3F));
            return 3;
        }
        to[0] = static_cast<char>(0xF0 | (code >> 18));
        to[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        to[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        to[3] = static_cast<char>(0x80 | (code & 0x3F));
        return 4;
    }

    ByteOutput& m_out;
};

class CanonicalWriter {
public:
    CanonicalWriter(JsonTextCursor& cursor, ByteOutput& out) : m_cursor(cursor), m_out(out), m_numbers(out) {}

    bool write_value(int depth)
    {
        if (m_cursor.at_end() || depth > MAX_FAST_PARSE_DEPTH)
            return false;
        switch (m_cursor.peek()) {
        case '{':
            return write_object(depth);
        case '[':
            return write_array(depth);
        case '"':
            return write_string();
        case 't':
            return write_literal("true");
        case 'f':
            return write_literal("false");
        case 'n':
            return write_literal("null");
        default:
            return write_number();
        }
    }

private:
    // A key as a value, and whether it is written as it stands in the text.
    struct Key {
        std::string_view value;
        bool plain = false;
    };

    // One member of an object being written: its key as a value and where `"key":value` lies in the output.
    struct Member {
        std::string_view key;
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    void put(std::string_view text) { m_out.append(text); }
    void put(char c) { m_out.push_back(c); }

    bool write_literal(std::string_view word)
    {
        if (!m_cursor.literal(word))
            return false;
        put(word);
        return true;
    }

    // NB: A string's plain runs are copied as they are and each escape written over in its canonical form, in the
    // one pass that reads it.
    bool write_string()
    {
        CanonicalPieces pieces(m_out);
        put('"');
        if (!m_cursor.read_string_pieces(pieces))
            return false;
        put('"');
        return true;
    }

    // The key's value: a plain key's own bytes in the text, an escaped one decoded into a place that lasts.
    std::optional<Key> read_key()
    {
        if (m_cursor.at_end() || m_cursor.peek() != '"')
            return std::nullopt;
        auto const scanned = m_cursor.scan_string();
        if (scanned.form == JsonTextCursor::StringForm::Plain)
            return Key{.value = scanned.text, .plain = true};
        if (scanned.form == JsonTextCursor::StringForm::Invalid)
            return std::nullopt;
        auto& key = m_escaped_keys.emplace_back();
        if (!m_cursor.read_string(key))
            return std::nullopt;
        return Key{.value = key};
    }

    // NB: An integer's text is already the serialiser's (JSON has no leading zeros), but for the sign of "-0".
    bool write_number()
    {
        char const* const start = m_cursor.position();
        Json number;
        if (!m_cursor.read_number(number))
            return false;
        if (number.is_number_float())
            m_numbers.write(number); // the serialiser's own shortest form
        else if (number == 0)
            put('0');
        else
            put(std::string_view(start, std::size_t(m_cursor.position() - start)));
        return true;
    }

    bool write_array(int depth)
    {
        (void)m_cursor.take('[');
        put('[');
        m_cursor.skip_space();
        if (m_cursor.take(']')) {
            put(']');
            return true;
        }
        for (bool first = true;; first = false) {
            m_cursor.skip_space();
            if (!first)
                put(',');
            if (!write_value(depth + 1))
                return false;
            m_cursor.skip_space();
            if (m_cursor.take(']')) {
                put(']');
                return true;
            }
            if (!m_cursor.take(','))
                return false;
        }
    }

    // NB: Members are written in the text's order; an object whose keys did not already ascend is put in order
    // afterwards, so a list of thousands of objects each in key order costs no copy.
    bool write_object(int depth)
    {
        (void)m_cursor.take('{');
        put('{');
        m_cursor.skip_space();
        if (m_cursor.take('}')) {
            put('}');
            return true;
        }
        std::size_t const first = m_members.size();
        std::size_t const inside = m_out.size();
        bool ascending = true;
        for (;;) {
            m_cursor.skip_space();
            auto const key = read_key();
            if (!key)
                return false;
            m_cursor.skip_space();
            if (!m_cursor.take(':'))
                return false;
            m_cursor.skip_space();
            if (m_members.size() > first)
                put(',');
            std::size_t const begin = m_out.size();
            // NB: An escaped key was decoded from text checked as UTF-8, so it is UTF-8 too.
            if (key->plain)
                m_out.append_quoted(key->value);
            else
                append_json_string(key->value, m_out);
            put(':');
            if (!write_value(depth + 1))
                return false;
            if (m_members.size() > first && !key_before(m_members.back().key, key->value))
                ascending = false;
            m_members.push_back(Member{.key = key->value, .begin = begin, .end = m_out.size()});
            m_cursor.skip_space();
            if (m_cursor.take('}'))
                break;
            if (!m_cursor.take(','))
                return false;
        }
        if (!ascending)
            put_in_key_order(first, inside);
        m_members.resize(first);
        put('}');
        return true;
    }

    // Rewrites the members from `first` on, which lie from `inside` to the end of the output, in key order; of
    // members with one key only the last in the text stays, as the frame reader keeps it.
    void put_in_key_order(std::size_t first, std::size_t inside)
    {
        std::size_t const count = m_members.size() - first;
        m_order.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            m_order[i] = first + i;
        auto const before = [&](std::size_t a, std::size_t b) {
            return key_before(m_members[a].key, m_members[b].key);
        };
        // NB: An object of a few members is the usual case; sorting it in place spares the merge sort's buffer.
        if (count <= SMALL_OBJECT) {
            for (std::size_t i = 1; i < count; ++i)
                for (std::size_t j = i; j > 0 && before(m_order[j], m_order[j - 1]); --j)
                    std::swap(m_order[j], m_order[j - 1]);
        } else {
            std::stable_sort(m_order.begin(), m_order.end(), before);
        }
        // NB: The largest member moves once, within the output; only the others are copied aside first, so an
        // object that holds one huge list (a session's messages, say) costs no second copy of it.
        m_kept.clear();
        std::size_t largest = 0;
        for (std::size_t i = 0; i < count; ++i) {
            auto const index = m_order[i];
            if (i + 1 < count && m_members[m_order[i + 1]].key == m_members[index].key)
                continue;
            if (m_kept.empty() || length(index) > length(m_kept[largest]))
                largest = m_kept.size();
            m_kept.push_back(index);
        }
        m_sorted.clear();
        for (std::size_t i = 0; i < m_kept.size(); ++i) {
            if (i != largest)
                m_sorted.append(m_out.at(m_members[m_kept[i]].begin), length(m_kept[i]));
        }
        std::size_t largest_at = inside;
        for (std::size_t i = 0; i < largest; ++i)
            largest_at += length(m_kept[i]) + 1;
        // The members before it take no more room than they did with all the others, so it moves within the output.
        std::memmove(m_out.writable_at(largest_at), m_out.at(m_members[m_kept[largest]].begin), length(m_kept[largest]));
        std::size_t at = inside;
        std::size_t copied = 0;
        for (std::size_t i = 0; i < m_kept.size(); ++i) {
            if (i > 0)
                *m_out.writable_at(at++) = ',';
            auto const size = length(m_kept[i]);
            if (i != largest) {
                std::memcpy(m_out.writable_at(at), m_sorted.data() + copied, size);
                copied += size;
            }
            at += size;
        }
        m_out.truncate(at);
    }

    [[nodiscard]] std::size_t length(std::size_t member) const { return m_members[member].end - m_members[member].begin; }

    static constexpr std::size_t SMALL_OBJECT = 16;

    JsonTextCursor& m_cursor;
    ByteOutput& m_out;
    JsonNumberWriter<Bytes> m_numbers;
    std::vector<Member> m_members; // the members of every object open, outermost first
    std::deque<std::string> m_escaped_keys; // stable, so members' keys can point into it
    std::vector<std::size_t> m_order;
    std::vector<std::size_t> m_kept; // of m_order, the members that stay, in key order
    std::string m_sorted; // the kept members but the largest, copied aside
};

} // namespace

bool write_canonical_json(JsonTextCursor& cursor, std::vector<std::uint8_t>& out, int depth)
{
    ByteOutput output(out);
    return CanonicalWriter(cursor, output).write_value(depth);
}

} // namespace gateway_runtime
