#include "logging/log_record.h"

#include "logging/bounded_text.h"
#include "logging/truncate.h"
#include "support/json_text_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace logging {

static constexpr std::array<std::string_view, 18> KEY_NAMES = {
    "actor",   "category",  "component", "data",   "event",    "level",   "message", "mode",    "outcome",
    "requestId", "sessionId", "source",  "target", "timeZone", "traceId", "ts",      "tsLocal", "workspace",
};

// Each key as it is written before its value: quoted, with the colon.
static constexpr std::array<std::string_view, 18> KEY_PREFIXES = {
    "\"actor\":",     "\"category\":",  "\"component\":", "\"data\":",    "\"event\":",
    "\"level\":",     "\"message\":",   "\"mode\":",      "\"outcome\":", "\"requestId\":",
    "\"sessionId\":", "\"source\":",    "\"target\":",    "\"timeZone\":", "\"traceId\":",
    "\"ts\":",        "\"tsLocal\":",   "\"workspace\":",
};

std::string_view record_key_name(RecordKey key) { return KEY_NAMES[static_cast<std::size_t>(key)]; }

// Whether JSON writes the byte other than as it is inside a string: a quote, a backslash, a control character.
static constexpr bool needs_json_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// How many bytes from the start go out as they are; with HighBytes::Stop, a byte from 0x80 up ends the run too
// (its UTF-8 is still to be checked).
enum class HighBytes { Stop, Plain };

// NB: One look in a table per byte rather than four comparisons: every logged text is scanned once or twice.
static constexpr auto STOP_BYTES = [] {
    std::array<std::uint8_t, 256> stops{};
    for (unsigned c = 0; c < 256; ++c) {
        auto const byte = static_cast<unsigned char>(c);
        stops[c] = static_cast<std::uint8_t>((needs_json_escape(byte) ? 1U : 0U) | (byte >= 0x80 ? 2U : 0U));
    }
    return stops;
}();

static std::size_t plain_run(std::string_view text, HighBytes high)
{
    std::uint8_t const stop = high == HighBytes::Stop ? 3 : 1;
    std::size_t i = 0;
    while (i < text.size() && (STOP_BYTES[static_cast<unsigned char>(text[i])] & stop) == 0)
        ++i;
    return i;
}

// A text that is plain ASCII, with nothing to escape, nothing to trim and within the limit, goes out as it stands:
// one scan tells, and most logged texts are such. Answers nothing for any other text.
static std::optional<std::string_view> clean_text(std::string_view text)
{
    if (text.size() > MAX_LOGGED_CHARS || plain_run(text, HighBytes::Stop) != text.size())
        return std::nullopt;
    // The other blanks are control characters, which the scan stopped at: only a space can be left at an end.
    if (!text.empty() && (text.front() == ' ' || text.back() == ' '))
        return std::nullopt;
    return text;
}

std::string_view LogRecordBuilder::insert_text(RecordKey key, std::string_view text)
{
    auto& slot = m_slots[static_cast<std::size_t>(key)];
    if (auto clean = clean_text(text)) {
        slot = {*clean, SlotKind::Clean};
        return slot.text;
    }
    BoundedText const bounded(text);
    slot = {bounded.owns_text() ? std::string_view(m_repaired.emplace_front(bounded.view())) : bounded.view(),
            SlotKind::Text};
    return slot.text;
}

void LogRecordBuilder::erase(RecordKey key) { m_slots[static_cast<std::size_t>(key)] = {}; }

void LogRecordBuilder::insert_plain(RecordKey key, std::string_view text)
{
    bool const clean = plain_run(text, HighBytes::Plain) == text.size();
    m_slots[static_cast<std::size_t>(key)] = {text, clean ? SlotKind::Clean : SlotKind::Text};
}

void LogRecordBuilder::insert_json(RecordKey key, std::string_view json_text)
{
    m_slots[static_cast<std::size_t>(key)] = {json_text, SlotKind::Json};
}

bool LogRecordBuilder::contains(RecordKey key) const
{
    return m_slots[static_cast<std::size_t>(key)].kind != SlotKind::Absent;
}

void maybe_insert_string(LogRecordBuilder& record, RecordKey key, std::optional<std::string_view> text)
{
    if (!text)
        return;
    if (record.insert_text(key, *text).empty())
        record.erase(key);
}

// A text with nothing to escape, between its quotes in one copy.
static void append_quoted(std::string& out, std::string_view text)
{
    std::size_t const at = out.size();
    std::size_t const size = at + text.size() + 2;
    // NB: The size handed to the writer is not used: this library passes the grown capacity there.
    out.resize_and_overwrite(size, [&](char* data, std::size_t) noexcept {
        data[at] = '"';
        std::memcpy(data + at + 1, text.data(), text.size());
        data[size - 1] = '"';
        return size;
    });
}

void append_json_string(std::string& out, std::string_view text)
{
    // NB: Logged texts rarely hold anything to escape; such a text goes out with its quotes in one copy.
    std::size_t const clean = plain_run(text, HighBytes::Plain);
    if (clean == text.size())
        return append_quoted(out, text);
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = clean; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!needs_json_escape(c))
            continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        auto const escape = json_text::json_escape(c);
        out.append(escape.text, escape.size);
    }
    out.append(text.substr(run));
    out.push_back('"');
}

void append_bounded_json_string(std::string& out, std::string_view text)
{
    if (auto clean = clean_text(text))
        return append_quoted(out, *clean);
    append_json_string(out, BoundedText(text).view());
}

template <class Write>
void LogRecordBuilder::each_present(Write&& write) const
{
    bool first = true;
    for (std::size_t i = 0; i < KEY_COUNT; ++i) {
        if (m_slots[i].kind == SlotKind::Absent)
            continue;
        write(first, KEY_PREFIXES[i], m_slots[i]);
        first = false;
    }
}

void LogRecordBuilder::append_line(std::string& out) const
{
    // NB: A record of clean texts and JSON values (the usual one) has a length known in advance, and then goes out
    // as one series of copies into room made once.
    std::size_t length = 3; // the braces and the line feed
    std::size_t present = 0;
    for (std::size_t i = 0; i < KEY_COUNT; ++i) {
        auto const& slot = m_slots[i];
        if (slot.kind == SlotKind::Absent)
            continue;
        if (slot.kind == SlotKind::Text)
            return append_escaped_line(out);
        ++present;
        length += KEY_PREFIXES[i].size() + slot.text.size() + (slot.kind == SlotKind::Clean ? 2 : 0);
    }
    if (present > 1)
        length += present - 1; // the commas
    std::size_t const start = out.size();
    out.resize_and_overwrite(start + length, [&](char* data, std::size_t) noexcept {
        char* at = data + start;
        auto put = [&](std::string_view bytes) {
            std::memcpy(at, bytes.data(), bytes.size());
            at += bytes.size();
        };
        *at++ = '{';
        each_present([&](bool first, std::string_view prefix, Slot const& slot) {
            if (!first)
                *at++ = ',';
            put(prefix);
            if (slot.kind == SlotKind::Clean)
                *at++ = '"';
            put(slot.text);
            if (slot.kind == SlotKind::Clean)
                *at++ = '"';
        });
        *at++ = '}';
        *at++ = '\n';
        return start + length;
    });
}

void LogRecordBuilder::append_escaped_line(std::string& out) const
{
    out.push_back('{');
    each_present([&](bool first, std::string_view prefix, Slot const& slot) {
        if (!first)
            out.push_back(',');
        out.append(prefix);
        switch (slot.kind) {
        case SlotKind::Absent:
            break;
        case SlotKind::Clean:
            append_quoted(out, slot.text);
            break;
        case SlotKind::Text:
            append_json_string(out, slot.text);
            break;
        case SlotKind::Json:
            out.append(slot.text);
            break;
        }
    });
    out.append("}\n");
}

} // namespace logging
