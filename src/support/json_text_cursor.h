// A place in one JSON text and the reads of its tokens, exactly as standard JSON (RFC 8259) has them, shared by the
// fast readers of a Gateway frame (the one that builds its value, the one that writes a reply's data straight into
// the text that value would be serialised as). The text is well-formed UTF-8, checked whole by the cursor's maker:
// one pass over a frame costs far less than one per run of text between escapes.
// A read that fails says so and leaves the judgement to the general parser. Pure.
#pragma once

#include "support/json.h"
#include "support/json_text_scan.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json_text {

// Deeper documents go to the general parser, which keeps its own stack instead of recursing.
inline constexpr int MAX_FAST_PARSE_DEPTH = 256;

class JsonTextCursor {
public:
    // `text` is well-formed UTF-8.
    explicit JsonTextCursor(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

    [[nodiscard]] bool at_end() const { return m_p == m_end; }
    [[nodiscard]] std::size_t remaining() const { return std::size_t(m_end - m_p); }
    [[nodiscard]] char const* position() const { return m_p; }
    // The byte at the cursor; only when not at the end.
    [[nodiscard]] char peek() const { return *m_p; }
    // Takes `c` when it is the next byte.
    [[nodiscard]] bool take(char c)
    {
        if (m_p == m_end || *m_p != c)
            return false;
        ++m_p;
        return true;
    }

    void skip_space()
    {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    [[nodiscard]] bool literal(std::string_view word)
    {
        if (std::size_t(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word)
            return false;
        m_p += word.size();
        return true;
    }

    // The string at the cursor (which is at its quote), its escapes decoded, appended to `out`.
    [[nodiscard]] bool read_string(std::string& out);

    // The same string handed out piece by piece in one pass: `pieces.bytes(first, size)` for bytes that stand for
    // themselves, `pieces.code_point(c)` for each escape, decoded. A writer of the string's canonical text then
    // never decodes it into a copy first.
    template <class Pieces>
    [[nodiscard]] bool read_string_pieces(Pieces& pieces);

    enum class StringForm { Plain, Escaped, Invalid };
    struct ScannedString {
        StringForm form = StringForm::Invalid;
        std::string_view text = {}; // for a plain one: its bytes between the quotes, which are its value
    };
    // The string at the cursor without copying it: a plain one (no escape) is taken; at an escape the cursor stays
    // at the quote for read_string to decode it.
    [[nodiscard]] ScannedString scan_string();

    // The number at the cursor as the general parser reads it: integers that fit become integers (unsigned when
    // not negative), everything else a double; anything unusual (overflow, odd forms) is refused.
    [[nodiscard]] bool read_number(Json& out);

private:
    // The \uXXXX escape at the cursor (which is at its backslash), a surrogate pair read whole.
    std::optional<char32_t> read_unicode_escape();
    std::optional<std::uint32_t> read_hex4();

    char const* m_p;
    char const* m_end;
};

// The character a one-letter escape (`\n`, `\"`...) stands for, or none (0) for any other letter.
[[nodiscard]] constexpr char32_t one_letter_escape(char letter)
{
    switch (letter) {
    case '"': return U'"';
    case '\\': return U'\\';
    case '/': return U'/';
    case 'b': return U'\b';
    case 'f': return U'\f';
    case 'n': return U'\n';
    case 'r': return U'\r';
    case 't': return U'\t';
    default: return 0;
    }
}

// NB: The scan passes bytes from 0x80 up, which the text's check has judged, so text that mixes scripts every few
// bytes stops it only at an escape.
template <class Pieces>
bool JsonTextCursor::read_string_pieces(Pieces& pieces)
{
    ++m_p;
    for (;;) {
        char const* run = m_p;
        m_p += plain_json_run<HighBytes::Plain>(m_p, std::size_t(m_end - m_p));
        if (m_p != run)
            pieces.bytes(run, std::size_t(m_p - run));
        if (m_p == m_end)
            return false;
        auto const c = static_cast<unsigned char>(*m_p);
        if (c == '"') {
            ++m_p;
            return true;
        }
        if (c != '\\')
            return false; // a control character
        // NB: Most escapes are one letter, read here without the call that a \u escape takes.
        if (m_end - m_p >= 2) {
            if (char32_t const simple = one_letter_escape(m_p[1])) {
                m_p += 2;
                pieces.code_point(simple);
                continue;
            }
        }
        auto const code = read_unicode_escape();
        if (!code)
            return false;
        pieces.code_point(*code);
    }
}

} // namespace json_text
