#include "logging/log_record.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The bytes a JSON string must escape: the controls, the quote and the backslash.
static constexpr std::array<bool, 256> NEEDS_ESCAPE = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[static_cast<std::size_t>(c)] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

// Whether any of the eight bytes in `word` is a control character, a quote or a backslash (bytes of 0x80 and
// above never count). Exact as a yes or no, which is all the scan needs.
static bool word_needs_escape(std::uint64_t word)
{
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return ((v - ONES) & ~v & HIGHS) != 0; };
    bool const control = ((word - ONES * 0x20) & ~word & HIGHS) != 0;
    return control || has_zero(word ^ (ONES * '"')) || has_zero(word ^ (ONES * '\\'));
}

// How many bytes from the start of `text` need no escape, looked at sixteen at a time where the processor has SSE2,
// else eight; a block with something to escape is left whole to the byte loop.
static std::size_t clean_prefix(std::string_view text)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    // NB: Unsigned: a byte from 0x80 up is part of a UTF-8 sequence and goes out as it is.
    __m128i const quotes = _mm_set1_epi8('"');
    __m128i const backslashes = _mm_set1_epi8('\\');
    __m128i const last_control = _mm_set1_epi8(0x1F);
    for (; text.size() - i >= 16; i += 16) {
        __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text.data() + i));
        __m128i const controls = _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control);
        __m128i const stops =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quotes), _mm_cmpeq_epi8(bytes, backslashes)), controls);
        if (_mm_movemask_epi8(stops) != 0)
            return i;
    }
#endif
    for (; text.size() - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if (word_needs_escape(word))
            return i;
    }
    while (i < text.size() && !NEEDS_ESCAPE[static_cast<unsigned char>(text[i])])
        ++i;
    return i;
}

void append_json_string(std::string& out, std::string_view text)
{
    // NB: Logged texts rarely hold anything to escape; such a text goes out with its quotes in one copy.
    std::size_t const clean = clean_prefix(text);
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
        if (!NEEDS_ESCAPE[c])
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
