/*
 * Builds the redacted, compact JSON text of a value straight from parser events. Open containers
 * form a stack of frames; a finished scalar or container passes through value(), which adds its
 * text to the innermost open frame or, at depth zero, makes it the final text. Hiding is
 * inherited: a container under a secret key or past the depth limit is marked hidden, and so are
 * the containers inside it.
 */
#include "logging/redacted_json_writer.h"

#include "logging/log_record.h"
#include "logging/redact.h"

#include "support/json.h"

#include <algorithm>
#include <charconv>

namespace logging {

static std::string const& redacted_text()
{
    static std::string const TEXT = [] {
        std::string text;
        append_json_string(text, REDACTED);
        return text;
    }();
    return TEXT;
}

// Looks at the innermost open frame, so closing code that asks after popping learns about the
// parent.
bool RedactedJsonWriter::value_hidden() const
{
    if (m_depth == 0)
        return false;
    auto const& frame = m_frames[m_depth - 1];
    return frame.hidden || (frame.object && frame.key_is_secret);
}

bool RedactedJsonWriter::value(std::string_view text)
{
    if (m_depth == 0) {
        m_text.assign(text);
        m_done = true;
        return true;
    }
    auto& frame = top();
    if (frame.object) {
        // NB: A secret key's value, whatever it is, is written as the mark.
        std::string_view const written = frame.hidden ? std::string_view() : frame.key_is_secret ? redacted_text() : text;
        // An object's text is storage, not JSON: raw keys and values follow each other, and
        // members keep offsets, which stay valid when the string grows. Key b with value 1 gives
        // "b1", the key at 0 and the value at 1. A hidden object records its members too, with
        // empty values, so that repeated keys are still found.
        Member member { .key_at = frame.text.size(), .key_size = frame.key.size(), .value_at = 0, .value_size = 0 };
        frame.text += frame.key;
        member.value_at = frame.text.size();
        member.value_size = written.size();
        frame.text += written;
        frame.members.push_back(member);
        return true;
    }
    if (frame.hidden)
        return true;
    // An item of a visible array has non-empty text, so empty text here means the first item.
    if (!frame.text.empty())
        frame.text.push_back(',');
    frame.text += text;
    return true;
}

bool RedactedJsonWriter::null()
{
    if (m_depth == 0)
        m_null = true;
    return value(value_hidden() ? std::string_view() : std::string_view("null"));
}

bool RedactedJsonWriter::boolean(bool value_read)
{
    return value(value_hidden() ? std::string_view() : std::string_view(value_read ? "true" : "false"));
}

// No check for hiding is needed: value() drops the digits or writes the mark instead.
bool RedactedJsonWriter::number_integer(std::int64_t value_read)
{
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof digits, value_read).ptr;
    return value(std::string_view(digits, end));
}

bool RedactedJsonWriter::number_unsigned(std::uint64_t value_read)
{
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof digits, value_read).ptr;
    return value(std::string_view(digits, end));
}

bool RedactedJsonWriter::number_float(double value_read)
{
    // The general writer's exact form, as append_redacted_json keeps it for floating-point numbers.
    if (value_hidden())
        return value(std::string_view());
    return value(Json(value_read).dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool RedactedJsonWriter::string(std::string_view value_read)
{
    if (value_hidden())
        return value(std::string_view());
    m_scratch.clear();
    append_bounded_json_string(m_scratch, value_read);
    return value(m_scratch);
}

bool RedactedJsonWriter::open(bool object)
{
    // A container this deep is the mark, as the redaction walk stops there.
    bool const hidden = value_hidden() || m_depth >= MAX_REDACTION_DEPTH;
    // Popped frames stay in the vector for reuse, hence the clearing below. The reference is taken
    // after growing, which may move the frames.
    if (m_depth == m_frames.size())
        m_frames.emplace_back();
    auto& frame = m_frames[m_depth++];
    frame.object = object;
    frame.hidden = hidden;
    frame.key_is_secret = false;
    frame.text.clear();
    frame.members.clear();
    return true;
}

bool RedactedJsonWriter::start_object() { return open(true); }
bool RedactedJsonWriter::start_array() { return open(false); }

bool RedactedJsonWriter::key(std::string_view key)
{
    auto& frame = top();
    frame.key_is_secret = !frame.hidden && is_secret_key(key);
    frame.key.assign(key);
    return true;
}

bool RedactedJsonWriter::end_array()
{
    auto& frame = top();
    // Popped first so that the calls below act on the parent; the entry stays in m_frames, so
    // `frame` remains usable.
    --m_depth;
    // In {"password":[[1]]} the inner array passes empty text to its hidden parent, which drops
    // it; the outer one also passes empty text, and value() writes the mark for the secret key.
    // The mark is passed from here only when the depth limit alone hid the array.
    if (frame.hidden)
        return value(value_hidden() ? std::string_view() : std::string_view(redacted_text()));
    m_scratch.assign("[");
    m_scratch += frame.text;
    m_scratch.push_back(']');
    return value(m_scratch);
}

// Expects sorted members. Keys are escaped only here, so sorting compares raw bytes. The returned
// view points into m_scratch and lasts until that is next changed.
std::string_view RedactedJsonWriter::close_object(Frame& frame)
{
    m_scratch.assign("{");
    for (std::size_t i = 0; i < frame.members.size(); ++i) {
        auto const& member = frame.members[i];
        if (i > 0)
            m_scratch.push_back(',');
        append_json_string(m_scratch, std::string_view(frame.text).substr(member.key_at, member.key_size));
        m_scratch.push_back(':');
        m_scratch.append(frame.text, member.value_at, member.value_size);
    }
    m_scratch.push_back('}');
    return m_scratch;
}

bool RedactedJsonWriter::end_object()
{
    auto& frame = top();
    --m_depth;
    std::string_view const text = frame.text;
    auto const key_of = [text](Member const& member) { return text.substr(member.key_at, member.key_size); };
    auto& members = frame.members;
    // NB: The record writes an object's keys in byte order, as the value's map keeps them; keys often come so.
    auto const by_key = [&](Member const& a, Member const& b) { return key_of(a) < key_of(b); };
    if (!std::is_sorted(members.begin(), members.end(), by_key))
        std::sort(members.begin(), members.end(), by_key);
    // Sorting has put equal keys side by side. A repeated key answers false even in a hidden
    // object, as this check comes before the hidden branch.
    if (std::adjacent_find(members.begin(), members.end(), [&](Member const& a, Member const& b) {
            return key_of(a) == key_of(b);
        }) != members.end())
        return false;
    if (frame.hidden)
        return value(value_hidden() ? std::string_view() : std::string_view(redacted_text()));
    return value(close_object(frame));
}

} // namespace logging
