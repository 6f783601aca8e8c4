#include "logging/log_batch_stream.h"

#include "logging/log_input.h"
#include "logging/log_input_fields.h"
#include "logging/redacted_json_writer.h"

#include <array>
#include <bitset>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

namespace {

constexpr std::size_t NO_ENTRY_FIELD = LOG_INPUT_KEYS.size();

std::size_t entry_field_index(std::string_view key)
{
    for (std::size_t i = 0; i < LOG_INPUT_KEYS.size(); ++i) {
        if (LOG_INPUT_KEYS[i] == key)
            return i;
    }
    return NO_ENTRY_FIELD;
}

class AppendLogsArguments final : public StreamedArguments {
public:
    bool null() override
    {
        if (m_where == Where::Data)
            return m_data.null() && after_data_event();
        if (m_where != Where::FieldValue || !optional_log_input_text(m_entry, m_field))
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
        if (auto* slot = optional_log_input_text(m_entry, m_field))
            *slot = std::move(value);
        else
            (m_field == LOG_INPUT_SOURCE ? m_entry.source : m_entry.event) = std::move(value);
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
        if (m_field == LOG_INPUT_DATA) {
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
            if (!m_seen.test(LOG_INPUT_SOURCE) || !m_seen.test(LOG_INPUT_EVENT))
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
    std::bitset<LOG_INPUT_KEYS.size()> m_seen;
    std::size_t m_field = NO_ENTRY_FIELD;
    RedactedJsonWriter m_data;
};

} // namespace

std::unique_ptr<StreamedArguments> stream_append_logs_arguments() { return std::make_unique<AppendLogsArguments>(); }

} // namespace logging
