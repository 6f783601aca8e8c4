// The record being built from one log entry: a fixed set of keys, written as one compact JSON line with the keys in
// byte order. Texts are trimmed and truncated on insertion. Lives on the building thread; borrowed texts must
// outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

// In byte order of the key names, which is the order of the written record.
enum class RecordKey {
    Actor,
    Category,
    Component,
    Data,
    Event,
    Level,
    Message,
    Mode,
    Outcome,
    RequestId,
    SessionId,
    Source,
    Target,
    TimeZone,
    TraceId,
    Ts,
    TsLocal,
    Workspace,
};

std::string_view record_key_name(RecordKey key);

class LogRecordBuilder {
public:
    // Trimmed and truncated; kept even when that leaves it empty. Answers the text as it will be written.
    std::string_view insert_text(RecordKey key, std::string_view text);
    // Written as given; for the level and time texts, which are plain ASCII.
    void insert_plain(RecordKey key, std::string_view text);
    // A complete JSON value text, borrowed like the others.
    void insert_json(RecordKey key, std::string_view json_text);
    void erase(RecordKey key);
    bool contains(RecordKey key) const;

    // Appends the record as compact JSON followed by a line feed.
    void append_line(std::string& out) const;

private:
    // Clean: a text with nothing to escape, written between quotes as it stands. Text: one still to escape.
    enum class SlotKind : std::uint8_t { Absent, Clean, Text, Json };
    struct Slot {
        std::string_view text;
        SlotKind kind = SlotKind::Absent;
    };
    static constexpr std::size_t KEY_COUNT = 18;

    void append_escaped_line(std::string& out) const;
    // Calls `write(first, key prefix, slot)` for each slot that holds a value, in key order.
    template <class Write>
    void each_present(Write&& write) const;

    std::array<Slot, KEY_COUNT> m_slots{};
    std::forward_list<std::string> m_repaired; // the rare texts that had to be repaired or cut, which slots view
};

// Inserts the text under the key only when it is given and not empty once trimmed.
void maybe_insert_string(LogRecordBuilder& record, RecordKey key, std::optional<std::string_view> text);

// Appends a JSON string literal of valid UTF-8: quotes, backslashes and control characters escaped, everything
// else as is.
void append_json_string(std::string& out, std::string_view text);

// Appends any text trimmed, bounded and repaired as a logged text is, as a JSON string literal.
void append_bounded_json_string(std::string& out, std::string_view text);

} // namespace logging
