#include "logging/log_record.h"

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

std::string_view LogRecordBuilder::insert_text(RecordKey key, std::string_view text)
{
    auto& slot = m_slots[static_cast<std::size_t>(key)];
    slot.bounded.emplace(text);
    slot.kind = SlotKind::Bounded;
    return slot.bounded->view();
}

void LogRecordBuilder::erase(RecordKey key)
{
    auto& slot = m_slots[static_cast<std::size_t>(key)];
    slot.kind = SlotKind::Absent;
    slot.bounded.reset();
    slot.plain = {};
}

void LogRecordBuilder::insert_plain(RecordKey key, std::string_view text)
{
    auto& slot = m_slots[static_cast<std::size_t>(key)];
    slot.plain = text;
    slot.kind = SlotKind::Plain;
}

void LogRecordBuilder::insert_json(RecordKey key, std::string_view json_text)
{
    auto& slot = m_slots[static_cast<std::size_t>(key)];
    slot.plain = json_text;
    slot.kind = SlotKind::Json;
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

static constexpr char HEX[] = "0123456789abcdef";

void append_json_string(std::string& out, std::string_view text)
{
    // NB: Logged texts rarely hold anything to escape; such a text goes out with its quotes in one copy.
    std::size_t const clean = json_text::plain_json_run<json_text::HighBytes::Plain>(text.data(), text.size());
    if (clean == text.size()) {
        std::size_t const at = out.size();
        std::size_t const size = at + text.size() + 2;
        // NB: The size handed to the writer is not used: this library passes the grown capacity there.
        out.resize_and_overwrite(size, [&](char* data, std::size_t) noexcept {
            data[at] = '"';
            std::memcpy(data + at + 1, text.data(), text.size());
            data[size - 1] = '"';
            return size;
        });
        return;
    }
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = clean; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!json_text::is_json_run_stop(c, json_text::HighBytes::Plain))
            continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            out.append("\\u00");
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

void LogRecordBuilder::append_line(std::string& out) const
{
    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < KEY_COUNT; ++i) {
        auto const& slot = m_slots[i];
        if (slot.kind == SlotKind::Absent)
            continue;
        if (!first)
            out.push_back(',');
        first = false;
        out.append(KEY_PREFIXES[i]);
        switch (slot.kind) {
        case SlotKind::Absent:
            break;
        case SlotKind::Bounded:
            append_json_string(out, slot.bounded->view());
            break;
        case SlotKind::Plain:
            append_json_string(out, slot.plain);
            break;
        case SlotKind::Json:
            out.append(slot.plain);
            break;
        }
    }
    out.append("}\n");
}

} // namespace logging
