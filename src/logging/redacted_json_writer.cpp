#include "logging/redacted_json_writer.h"

#include "logging/bounded_text.h"
#include "logging/log_record.h"
#include "logging/redact.h"

#include "support/json.h"

#include <algorithm>
#include <charconv>

namespace logging {

static std::string redacted_text()
{
    std::string text;
    append_json_string(text, REDACTED);
    return text;
}

bool RedactedJsonWriter::value_hidden() const
{
    if (m_frames.empty())
        return false;
    auto const& frame = m_frames.back();
    return frame.hidden || (frame.object && frame.key_is_secret);
}

bool RedactedJsonWriter::value(std::string text)
{
    if (m_frames.empty()) {
        m_text = std::move(text);
        m_done = true;
        return true;
    }
    auto& frame = m_frames.back();
    if (frame.object) {
        // NB: A secret key's value, whatever it is, is written as the mark.
        frame.members.emplace_back(std::move(frame.key),
                                   frame.hidden ? std::string() : frame.key_is_secret ? redacted_text() : std::move(text));
        return true;
    }
    if (frame.hidden)
        return true;
    if (!frame.items.empty())
        frame.items.push_back(',');
    frame.items += text;
    return true;
}

bool RedactedJsonWriter::null()
{
    if (m_frames.empty())
        m_null = true;
    return value(value_hidden() ? std::string() : std::string("null"));
}

bool RedactedJsonWriter::boolean(bool value_read)
{
    return value(value_hidden() ? std::string() : std::string(value_read ? "true" : "false"));
}

bool RedactedJsonWriter::number_integer(std::int64_t value_read)
{
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof digits, value_read).ptr;
    return value(std::string(digits, end));
}

bool RedactedJsonWriter::number_unsigned(std::uint64_t value_read)
{
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof digits, value_read).ptr;
    return value(std::string(digits, end));
}

bool RedactedJsonWriter::number_float(double value_read)
{
    // The general writer's exact form, as append_redacted_json keeps it for floating-point numbers.
    return value(value_hidden() ? std::string() : Json(value_read).dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool RedactedJsonWriter::string(std::string const& value_read)
{
    if (value_hidden())
        return value(std::string());
    std::string text;
    append_json_string(text, BoundedText(value_read).view());
    return value(std::move(text));
}

bool RedactedJsonWriter::open(bool object)
{
    // A container this deep is the mark, as the redaction walk stops there.
    bool const hidden = value_hidden() || m_frames.size() >= MAX_REDACTION_DEPTH;
    m_frames.push_back(Frame{.object = object, .hidden = hidden});
    return true;
}

bool RedactedJsonWriter::start_object() { return open(true); }
bool RedactedJsonWriter::start_array() { return open(false); }

bool RedactedJsonWriter::key(std::string& key)
{
    auto& frame = m_frames.back();
    frame.key_is_secret = !frame.hidden && is_secret_key(key);
    frame.key = std::move(key);
    return true;
}

bool RedactedJsonWriter::end_array()
{
    Frame frame = std::move(m_frames.back());
    m_frames.pop_back();
    if (frame.hidden)
        return value(value_hidden() ? std::string() : redacted_text());
    return value("[" + frame.items + "]");
}

bool RedactedJsonWriter::end_object()
{
    Frame frame = std::move(m_frames.back());
    m_frames.pop_back();
    auto& members = frame.members;
    // NB: The record writes an object's keys in byte order, as the value's map keeps them; keys often come so.
    auto const by_key = [](auto const& a, auto const& b) { return a.first < b.first; };
    if (!std::is_sorted(members.begin(), members.end(), by_key))
        std::sort(members.begin(), members.end(), by_key);
    if (std::adjacent_find(members.begin(), members.end(), [](auto const& a, auto const& b) {
            return a.first == b.first;
        }) != members.end())
        return false;
    if (frame.hidden)
        return value(value_hidden() ? std::string() : redacted_text());
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0)
            text.push_back(',');
        append_json_string(text, members[i].first);
        text.push_back(':');
        text += members[i].second;
    }
    text.push_back('}');
    return value(std::move(text));
}

} // namespace logging
