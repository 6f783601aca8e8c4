#include "logging/log_batch_stream.h"

#include "logging/log_batch_writer.h"

#include "logging/log_input.h"
#include "logging/log_input_fields.h"
#include "logging/redacted_json_writer.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

namespace {

constexpr std::size_t NO_ENTRY_FIELD = LOG_INPUT_KEYS.size();

std::size_t entry_field_index(std::string_view key)
{
    // NB: Most keys differ in their length or first byte, so the one comparison that decides is usually the first.
    for (std::size_t i = 0; i < LOG_INPUT_KEYS.size(); ++i) {
        auto const known = LOG_INPUT_KEYS[i];
        if (known.size() == key.size() && known[0] == key[0] && known == key)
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
        if (m_where != Where::FieldValue || !optional_log_input_text(entry(), m_field))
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

    explicit AppendLogsArguments(std::shared_ptr<std::string const> text) : m_batch(std::make_shared<StreamedLogBatch>())
    {
        m_batch->text = std::move(text);
    }

    bool string(std::string_view value) override
    {
        if (m_where == Where::Data)
            return m_data.string(value) && after_data_event();
        if (m_where != Where::FieldValue)
            return false;
        auto const kept = keep(value);
        if (auto* slot = optional_log_input_text(entry(), m_field))
            *slot = kept;
        else
            (m_field == LOG_INPUT_SOURCE ? entry().source : entry().event) = kept;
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
            m_batch->entries.emplace_back();
            m_seen.reset();
            m_where = Where::Entry;
            return true;
        case Where::Data:
            return m_data.start_object();
        default:
            return false; // an object where a text is due
        }
    }

    bool key(std::string_view key) override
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
        // Room for the entries at once, guessed from the text (an entry is seldom under 64 bytes).
        m_batch->entries.reserve(std::min(MAX_BATCH_ENTRIES, m_batch->text->size() / 64));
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
        return PreparedArguments{.value = std::shared_ptr<StreamedLogBatch const>(std::move(m_batch))};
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
            entry().redacted_data = m_batch->copies.emplace_back(m_data.text());
        m_where = Where::Entry;
        return true;
    }

    LogInputView& entry() { return m_batch->entries.back(); }

    // The text as the entry keeps it: where it lies in the request's text, else a copy of it.
    std::string_view keep(std::string_view value)
    {
        auto const& text = *m_batch->text;
        auto const in_text = std::less_equal<>()(text.data(), value.data())
                             && std::less_equal<>()(value.data() + value.size(), text.data() + text.size());
        return in_text ? value : std::string_view(m_batch->copies.emplace_back(value));
    }

    std::shared_ptr<StreamedLogBatch> m_batch;
    Where m_where = Where::Before;
    bool m_entries_seen = false;
    std::bitset<LOG_INPUT_KEYS.size()> m_seen;
    std::size_t m_field = NO_ENTRY_FIELD;
    RedactedJsonWriter m_data;
};

} // namespace

std::unique_ptr<StreamedArguments> stream_append_logs_arguments(std::shared_ptr<std::string const> text)
{
    return std::make_unique<AppendLogsArguments>(std::move(text));
}

} // namespace logging
