/*
 * Builds a JSON value together with a table, keyed by JSON pointer, of where each value ended, and
 * reads objects of that document as records. parse_located drives the library's event parser over
 * a character iterator that writes its progress through a shared pointer, and the builder reads
 * that pointer at each event to work out line and column. Errors leave as text with the position
 * already appended. LenientRecord then works on the finished document: its open step rejects wrong
 * types and doubled fields, and the lookups after it rely on that check.
 */
#include "support/strict_json_located.h"

#include "support/argument_errors.h"
#include "support/str_cat.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace strict_json {

std::string at_position(std::string_view message, TextPosition position)
{
    return str_cat(message, " at line ", position.line, " column ", position.column);
}

std::string child_pointer(std::string_view parent, std::string_view key)
{
    std::string pointer(parent);
    pointer.push_back('/');
    // Escaping goes byte by byte over the key alone, so a "~1" written for a slash is not escaped
    // again and the parent, already escaped, stays as it is. Key "a/b~c" under "/x" gives
    // "/x/a~1b~0c".
    for (char c : key) {
        if (c == '~')
            pointer += "~0";
        else if (c == '/')
            pointer += "~1";
        else
            pointer.push_back(c);
    }
    return pointer;
}

namespace {

// A character iterator that remembers how far the JSON lexer has read, so that each parse event knows where in
// the text it happened.
struct LocatedCharIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = char const*;
    using reference = char const&;

    char const* at = nullptr;
    // Points at a mark outside the iterator, so the copies the library makes of an iterator still
    // move one common mark.
    char const** furthest = nullptr;

    reference operator*() const
    {
        // The mark moves on reading, not on stepping, and only forward: it stands one past the
        // last byte read, and reading an earlier byte again leaves it alone.
        if (at + 1 > *furthest)
            *furthest = at + 1;
        return *at;
    }
    LocatedCharIterator& operator++()
    {
        ++at;
        return *this;
    }
    LocatedCharIterator operator++(int)
    {
        auto before = *this;
        ++at;
        return before;
    }
    // Equality looks at the place in the text alone, which is what lets the parser meet the end
    // iterator.
    bool operator==(LocatedCharIterator const& other) const { return at == other.at; }
};

TextPosition located_position(std::string_view text, std::size_t offset)
{
    // The clamp keeps an offset past the end within the text.
    offset = std::min(offset, text.size());
    auto const head = text.substr(0, offset);
    TextPosition position;
    position.line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
    auto const last_break = head.rfind('\n');
    position.column = last_break == std::string_view::npos ? offset : offset - last_break - 1;
    return position;
}

// "syntax error while parsing value - invalid literal; last read: 'x'" from the library's longer text.
std::string located_syntax_reason(std::string const& what)
{
    // The library puts its own line and column before the reason, and callers append theirs, so
    // the text up to the ": " after "column " is cut off. A message without that part, such as the
    // one for a number overflow, becomes plain "syntax error".
    auto const column = what.find("column ");
    if (column != std::string::npos) {
        auto const colon = what.find(": ", column);
        if (colon != std::string::npos)
            return what.substr(colon + 2);
    }
    return "syntax error";
}

} // namespace

// Builds the value and its positions from the library's parse events.
class LocatedBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The mark behind `furthest` must point into `text` and outlive the builder, as positions are
    // its distance from the start of the text.
    LocatedBuilder(std::string_view text, std::size_t max_depth, char const** furthest)
        : m_text(text)
        , m_max_depth(max_depth)
        , m_furthest(furthest)
    {
    }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(number_integer_t value) { return put_number(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return put_number(Json(value)); }
    bool number_float(number_float_t value, string_t const&) { return put_number(Json(value)); }
    bool string(string_t& value) { return put(Json(std::move(value))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& key)
    {
        // The key event comes before its value, so the key waits in the open object's frame until
        // place uses it. A later key overwrites it.
        auto& frame = m_stack.back();
        frame.key = key;
        return true;
    }

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error)
    {
        // The first error wins; a later report must not replace its message or position.
        if (!m_error.empty())
            return false;
        // Order matters: once the outermost value has ended, whatever the parser objects to is
        // content after it, whatever the library calls it. The blank-text test then separates a
        // missing value from a malformed one.
        if (m_done)
            m_error = "trailing characters";
        else if (m_text.find_first_not_of(" \t\r\n") == std::string_view::npos)
            m_error = "EOF while parsing a value";
        else
            m_error = located_syntax_reason(error.what());
        m_error_position = here();
        return false;
    }

    std::string take_error() { return at_position(m_error, m_error_position); }
    // An empty message stands for no failure, so a new failure path must set a text that is not
    // empty.
    bool failed() const { return !m_error.empty(); }

    LocatedJson finish()
    {
        // The end includes white space after the value. The result is moved out on return, so this
        // is called once, after a successful read.
        m_result.m_end = located_position(m_text, m_text.size());
        return std::move(m_result);
    }

private:
    struct Frame {
        // Points into the tree being built. It stays good because an enclosing array gets no
        // further element until this container has closed and its frame is gone.
        Json* container;
        std::string pointer;
        std::string key = {};
        std::size_t next_index = 0;
    };

    TextPosition here() const { return located_position(m_text, static_cast<std::size_t>(*m_furthest - m_text.data())); }

    bool fail(std::string message)
    {
        m_error = std::move(message);
        m_error_position = here();
        return false;
    }

    // Places a value in its container (or as the whole text) and answers where it went.
    std::pair<Json*, std::string> place(Json value)
    {
        // No open container means this is the outermost value, whose pointer is the empty string.
        if (m_stack.empty()) {
            m_result.m_value = std::move(value);
            return {&m_result.m_value, std::string()};
        }
        auto& frame = m_stack.back();
        if (frame.container->is_array()) {
            // The running index names the element: the second one in the array at "/a" becomes
            // "/a/1".
            auto pointer = child_pointer(frame.pointer, std::to_string(frame.next_index++));
            frame.container->push_back(std::move(value));
            return {&frame.container->back(), std::move(pointer)};
        }
        auto pointer = child_pointer(frame.pointer, frame.key);
        // This test has to come before the indexing below, which creates the member and would make
        // each key look repeated. The position is left blank because the value has not ended yet;
        // note_end fills it in.
        if (frame.container->contains(frame.key))
            m_pending_repeat = RepeatedKey{.key = frame.key, .position = {}};
        auto& slot = (*frame.container)[frame.key];
        slot = std::move(value);
        return {&slot, std::move(pointer)};
    }

    void note_end(std::string const& pointer, std::string const& parent)
    {
        auto const position = here();
        // For a repeated key this overwrites the earlier position, matching the value that is
        // kept: {"a":1,"a":2} leaves 2 and the place where 2 ended.
        m_result.m_positions[pointer] = position;
        if (m_pending_repeat) {
            m_pending_repeat->position = position;
            m_result.m_repeats[parent].push_back(std::move(*m_pending_repeat));
            m_pending_repeat.reset();
        }
        // Callers take a closed container off the stack first, so an empty stack here means the
        // outermost value is complete.
        if (m_stack.empty())
            m_done = true;
    }

    std::string parent_pointer() const { return m_stack.empty() ? std::string() : m_stack.back().pointer; }

    // NB: The lexer reads one character past a number to see where it ends; the number's place is before it.
    bool put_number(Json value)
    {
        // In "[12," the comma has been read when the number event comes, so the mark is at 4 and
        // is moved back to 3. A number that ends the text has no such extra byte and keeps its
        // mark. The mark is restored afterwards because the library holds that extra character and
        // does not read it again through the iterator; otherwise the next bracket or comma would
        // be placed one byte short.
        char const* const end = *m_furthest;
        if (end > m_text.data() && std::string_view("0123456789+-.eE").find(end[-1]) == std::string_view::npos)
            *m_furthest = end - 1;
        bool const placed = put(std::move(value));
        *m_furthest = end;
        return placed;
    }

    bool put(Json value)
    {
        auto const parent = parent_pointer();
        auto [slot, pointer] = place(std::move(value));
        (void)slot;
        note_end(pointer, parent);
        return true;
    }

    bool open(Json empty)
    {
        // Counts the container about to open: with a bound of 2, "[[" passes and a third bracket
        // fails. Scalars are not counted, so a bound of 0 still admits a lone number.
        if (m_stack.size() + 1 > m_max_depth)
            return fail("recursion limit exceeded");
        // Taken before the push below, after which the top frame would be this container itself.
        auto const parent = parent_pointer();
        auto [slot, pointer] = place(std::move(empty));
        // A repeat that belongs to this container is set aside until it closes; otherwise the
        // first value inside would claim it. The reset is needed because moving from an optional
        // leaves it engaged.
        m_open_repeats.push_back(std::move(m_pending_repeat));
        m_pending_repeat.reset();
        m_open_parents.push_back(parent);
        m_stack.push_back(Frame{.container = slot, .pointer = std::move(pointer)});
        return true;
    }

    bool close()
    {
        // Copied out before the frame is dropped. The three stacks are pushed and popped together,
        // and the restored repeat must be in place before note_end looks for it.
        auto const pointer = m_stack.back().pointer;
        m_stack.pop_back();
        m_pending_repeat = std::move(m_open_repeats.back());
        m_open_repeats.pop_back();
        auto const parent = std::move(m_open_parents.back());
        m_open_parents.pop_back();
        note_end(pointer, parent);
        return true;
    }

    std::string_view m_text;
    std::size_t m_max_depth;
    char const** m_furthest;
    LocatedJson m_result;
    std::vector<Frame> m_stack;
    std::vector<std::optional<RepeatedKey>> m_open_repeats;
    std::vector<std::string> m_open_parents;
    std::optional<RepeatedKey> m_pending_repeat;
    bool m_done = false;
    // Kept without its position, which take_error appends.
    std::string m_error;
    TextPosition m_error_position;
};

std::expected<LocatedJson, std::string> parse_located(std::string_view text, std::size_t max_depth)
{
    // NB: The JSON library skips a leading byte-order mark on its own, so it is refused before parsing.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(at_position("begins with a byte-order mark", TextPosition{1, 0}));
    // NB: The JSON library takes a NUL byte for the end of the input. No JSON text holds a raw NUL (not even inside
    // a string), so the value is read from the text before it, and the NUL is content after the value.
    auto const nul = text.find('\0');
    // Without a NUL the count is npos and the view covers the whole text.
    auto const value_text = text.substr(0, nul);
    char const* furthest = value_text.data();
    LocatedBuilder builder(value_text, max_depth, &furthest);
    LocatedCharIterator const first{.at = value_text.data(), .furthest = &furthest};
    LocatedCharIterator const last{.at = value_text.data() + value_text.size(), .furthest = &furthest};
    // The library's default strict mode also checks what follows the value, which is how trailing
    // characters reach parse_error.
    bool const read = Json::sax_parse(first, last, &builder);
    if (!read || builder.failed())
        return std::unexpected(builder.take_error());
    // Looked at only after a good read, so an error before the NUL is reported first. The offset
    // counts the NUL itself: "1" and then a NUL gives column 2.
    if (nul != std::string_view::npos)
        return std::unexpected(at_position("trailing characters", located_position(text, nul + 1)));
    return builder.finish();
}

Json const* LocatedJson::find(std::string const& pointer) const
{
    if (pointer.empty())
        return &m_value;
    // The library throws on a pointer that is neither empty nor starts with a slash, or that has a
    // bad escape; child_pointer builds valid ones. The contains test avoids the throw that `at`
    // makes for a missing value.
    auto const json_pointer = Json::json_pointer(pointer);
    if (!m_value.contains(json_pointer))
        return nullptr;
    return &m_value.at(json_pointer);
}

TextPosition LocatedJson::position_of(std::string const& pointer) const
{
    // Matched as plain text, so the pointer must be spelled as child_pointer writes it.
    auto const found = m_positions.find(pointer);
    return found == m_positions.end() ? m_end : found->second;
}

std::span<RepeatedKey const> LocatedJson::repeated_keys(std::string const& pointer) const
{
    auto const found = m_repeats.find(pointer);
    if (found == m_repeats.end())
        return {};
    // The span views the document's own list and lasts no longer than the document.
    return found->second;
}

std::expected<LenientRecord, std::string> LenientRecord::open(LocatedJson const& document, std::string pointer,
                                                              std::span<FieldName const> fields,
                                                              std::string_view expected)
{
    Json const* value = document.find(pointer);
    if (!value || !value->is_object()) {
        // A missing value is described as null, and its position falls back to the end of the
        // text.
        auto const found = value ? *value : Json();
        return std::unexpected(
            at_position(argument_errors::invalid_type(found, expected), document.position_of(pointer)));
    }
    // Fields are checked in their declared order, so with several doubled fields the first
    // declared one is reported, not the earliest in the text.
    for (auto const& field : fields) {
        for (auto const& repeat : document.repeated_keys(pointer)) {
            if (repeat.key == field.key || (!field.alias.empty() && repeat.key == field.alias))
                return std::unexpected(at_position(argument_errors::duplicate_field(field.key), repeat.position));
        }
        if (field.alias.empty() || !value->contains(field.key) || !value->contains(field.alias))
            continue;
        // Both names given: the second one in the text is the repeat.
        auto const by_key = document.position_of(child_pointer(pointer, field.key));
        auto const by_alias = document.position_of(child_pointer(pointer, field.alias));
        // Pairs compare the line first, then the column. In {"k":1,"a":2} with alias "a" for "k",
        // the values end at columns 6 and 12, so the error names `k` at column 12.
        bool const key_later = std::pair(by_key.line, by_key.column) > std::pair(by_alias.line, by_alias.column);
        return std::unexpected(
            at_position(argument_errors::duplicate_field(field.key), key_later ? by_key : by_alias));
    }
    return LenientRecord(document, std::move(pointer), fields);
}

std::string_view LenientRecord::present_key(FieldName const& field) const
{
    // Not tested for null: the private constructor is reached through open, which has already
    // found an object here.
    Json const* value = m_document->find(m_pointer);
    if (value->contains(field.key))
        return field.key;
    if (!field.alias.empty() && value->contains(field.alias))
        return field.alias;
    return {};
}

Json const* LenientRecord::find(std::string_view key) const
{
    auto const field = std::find_if(m_fields.begin(), m_fields.end(), [&](FieldName const& f) { return f.key == key; });
    // Only primary keys are matched. An alias or an undeclared key gives nullptr even when the
    // object holds it.
    if (field == m_fields.end())
        return nullptr;
    auto const present = present_key(*field);
    if (present.empty())
        return nullptr;
    return m_document->find(child_pointer(m_pointer, present));
}

std::string LenientRecord::pointer_of(std::string_view key) const
{
    auto const field = std::find_if(m_fields.begin(), m_fields.end(), [&](FieldName const& f) { return f.key == key; });
    if (field == m_fields.end())
        return child_pointer(m_pointer, key);
    auto const present = present_key(*field);
    // For an absent field this names a place with no value, so error_at reports the end of the
    // text.
    return child_pointer(m_pointer, present.empty() ? key : present);
}

std::string LenientRecord::error_at(std::string_view key, std::string_view message) const
{
    return at_position(message, m_document->position_of(pointer_of(key)));
}

} // namespace strict_json
