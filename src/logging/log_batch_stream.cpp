#include "logging/log_batch_stream.h"

#include "logging/log_input.h"
#include "logging/redacted_json_writer.h"

#include <array>
#include <bitset>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

namespace {

// The keys of an entry in declaration order, as log_input reads them; data is the last.
constexpr std::array<std::string_view, 15> ENTRY_KEYS = {"level",     "source",    "component", "event", "message",
                                                         "category",  "outcome",   "traceId",   "sessionId",
                                                         "requestId", "mode",      "workspace", "actor", "target",
                                                         "data"};
constexpr std::size_t ENTRY_SOURCE = 1;
constexpr std::size_t ENTRY_EVENT = 3;
constexpr std::size_t ENTRY_DATA = 14;
constexpr std::size_t NO_ENTRY_FIELD = ENTRY_KEYS.size();

std::size_t entry_field_index(std::string_view key)
{
    for (std::size_t i = 0; i < ENTRY_KEYS.size(); ++i) {
        if (ENTRY_KEYS[i] == key)
            return i;
    }
    return NO_ENTRY_FIELD;
}

std::optional<std::string>* optional_entry_text(LogInput& input, std::size_t index)
{
    switch (index) {
    case 0: return &input.level;
    case 2: return &input.component;
    case 4: return &input.message;
    case 5: return &input.category;
    case 6: return &input.outcome;
    case 7: return &input.trace_id;
    case 8: return &input.session_id;
    case 9: return &input.request_id;
    case 10: return &input.mode;
    case 11: return &input.workspace;
    case 12: return &input.actor;
    case 13: return &input.target;
    default: return nullptr;
    }
}

class AppendLogsArguments final : public StreamedArguments {
public:
    bool null() override
    {
        if (m_where == Where::Data)
            return m_data.null() && after_data_event();
        if (m_where != Where::FieldValue || !optional_entry_text(m_entry, m_field))
            return false; // source and event must be strings
        m_where = Where::Entry;
        return true;
    }
    bool boolean(bool value) override { return m_where == Where::Data && m_data.boolean(value) && after_data_event(); }
    bool number_integer(std::int64_t value) override
    {
        return m_where == Where::Data && m_data.number_integer(value) && after_data_event();
    }
    bool number_unsigned(std::uint64_t value) override
    {
        return m_where == Where::Data && m_data.number_unsigned(value) && after_data_event();
    }
    bool number_float(double value) override
    {
        return m_where == Where::Data && m_data.number_float(value) && after_data_event();
    }

    bool string(std::string& value) override
    {
        if (m_where == Where::Data)
            return m_data.string(value) && after_data_event();
        if (m_where != Where::FieldValue)
            return false;
        if (auto* slot = optional_entry_text(m_entry, m_field))
            *slot = std::move(value);
        else
            (m_field == ENTRY_SOURCE ? m_entry.source : m_entry.event) = std::move(value);
        m_where = Where::Entry;
        return true;
    }

    bool start_object() override
    {
        switch (m_where) {
        case Where::Before:
            m_where = Where::Arguments;
            return true;
        case Where::Entries:
            m_entry = LogInput();
            m_seen.reset();
            m_where = Where::Entry;
            return true;
        case Where::Data:
            return m_data.start_object();
        default:
            return false; // an object where a text is due
        }
    }

    bool key(std::string& key) override
    {
        if (m_where == Where::Data)
            return m_data.key(key);
        if (m_where == Where::Arguments) {
            // The only argument; another key, or this one twice, is for the full reader.
            if (key != "entries" || m_entries_seen)
                return false;
            m_entries_seen = true;
            m_where = Where::EntriesValue;
            return true;
        }
        if (m_where != Where::Entry)
            return false;
        m_field = entry_field_index(key);
        if (m_field == NO_ENTRY_FIELD || m_seen.test(m_field))
            return false;
        m_seen.set(m_field);
        if (m_field == ENTRY_DATA) {
            m_data.reset();
            m_where = Where::Data;
            return true;
        }
        m_where = Where::FieldValue;
        return true;
    }

    bool end_object() override
    {
        switch (m_where) {
        case Where::Data:
            return m_data.end_object() && after_data_event();
        case Where::Entry:
            if (!m_seen.test(ENTRY_SOURCE) || !m_seen.test(ENTRY_EVENT))
                return false;
            m_entries.push_back(std::move(m_entry));
            m_where = Where::Entries;
            return true;
        case Where::Arguments:
            m_where = Where::After;
            return m_entries_seen;
        default:
            return false;
        }
    }

    bool start_array() override
    {
        if (m_where == Where::Data)
            return m_data.start_array();
        if (m_where != Where::EntriesValue)
            return false; // an entry by position, or an array where a text is due
        m_where = Where::Entries;
        return true;
    }

    bool end_array() override
    {
        if (m_where == Where::Data)
            return m_data.end_array() && after_data_event();
        if (m_where != Where::Entries)
            return false;
        m_where = Where::Arguments;
        return true;
    }

    std::optional<PreparedArguments> finish() override
    {
        if (m_where != Where::After)
            return std::nullopt;
        return PreparedArguments{.value = std::move(m_entries)};
    }

private:
    enum class Where {
        Before,       // the arguments' object not yet opened
        Arguments,    // in it, between its keys
        EntriesValue, // after "entries", its array due
        Entries,      // in that array, between entries
        Entry,        // in an entry, between its keys
        FieldValue,   // after a text field's key
        Data,         // inside the value of `data`
        After,        // the arguments' object closed
    };

    // Once data's value is whole its record text joins the entry; a null data is an absent one, as the full
    // reader takes it.
    bool after_data_event()
    {
        if (!m_data.done())
            return true;
        if (!m_data.is_null())
            m_entry.redacted_data = m_data.take();
        m_where = Where::Entry;
        return true;
    }

    Where m_where = Where::Before;
    bool m_entries_seen = false;
    std::vector<LogInput> m_entries;
    LogInput m_entry;
    std::bitset<ENTRY_KEYS.size()> m_seen;
    std::size_t m_field = NO_ENTRY_FIELD;
    RedactedJsonWriter m_data;
};

} // namespace

std::unique_ptr<StreamedArguments> stream_append_logs_arguments() { return std::make_unique<AppendLogsArguments>(); }

} // namespace logging
