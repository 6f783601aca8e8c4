#include "logging/log_serializer.h"

#include "logging/kept_buffer.h"
#include "logging/log_levels.h"
#include "logging/log_record.h"
#include "logging/redact.h"
#include "logging/runtime_log_config.h"

#include <cstdlib>

namespace logging {

std::expected<void, std::string> append_log_line(std::string& out, LogInputView const& input, std::string_view level,
                                                 LogInstant instant, UtcOffset offset)
{
    LogRecordBuilder record;
    record.insert_plain(RecordKey::Level, level);
    record.insert_text(RecordKey::Source, input.source);
    record.insert_text(RecordKey::Component, input.component.value_or(level == "audit" ? "audit" : "app"));
    record.insert_text(RecordKey::Event, input.event);
    maybe_insert_string(record, RecordKey::Message, input.message);
    maybe_insert_string(record, RecordKey::Category, input.category);
    maybe_insert_string(record, RecordKey::Outcome, input.outcome);
    maybe_insert_string(record, RecordKey::TraceId, input.trace_id);
    maybe_insert_string(record, RecordKey::SessionId, input.session_id);
    maybe_insert_string(record, RecordKey::RequestId, input.request_id);
    maybe_insert_string(record, RecordKey::Mode, input.mode);
    maybe_insert_string(record, RecordKey::Workspace, input.workspace);
    maybe_insert_string(record, RecordKey::Actor, input.actor);
    maybe_insert_string(record, RecordKey::Target, input.target);
    // Redaction never turns a value into null, so a null value is the only one that leaves no data key.
    // NB: The data text is built in a buffer this thread keeps, so a record with data costs no allocation once
    // the buffer has grown; the record is written out before this returns.
    KeptBuffer data_buffer(KeptBufferUse::Data);
    std::string& data = data_buffer.text();
    if (input.data && !input.data->is_null()) {
        try {
            // Keys are written as given; a key that is not UTF-8 gets U+FFFD instead of failing the record.
            append_redacted_json(data, *input.data);
        } catch (Json::exception const& error) {
            return std::unexpected(std::string(error.what()));
        }
        record.insert_json(RecordKey::Data, data);
    }

    // The time texts live on the stack until the line is written.
    char times[2 * TIMESTAMP_CAPACITY + ZONE_TEXT_BYTES];
    std::size_t const utc_length = write_timestamp(times, instant, UtcOffset{});
    std::size_t const local_length = write_timestamp(times + utc_length, instant, offset);
    write_time_zone_text(times + utc_length + local_length, offset);
    record.insert_plain(RecordKey::Ts, std::string_view(times, utc_length));
    record.insert_plain(RecordKey::TsLocal, std::string_view(times + utc_length, local_length));
    record.insert_plain(RecordKey::TimeZone, std::string_view(times + utc_length + local_length, ZONE_TEXT_BYTES));

    record.append_line(out);
    return {};
}

std::expected<bool, std::string> append_log_entry(std::string& out, LogInputView const& input)
{
    return append_log_entry(out, input, std::getenv("TZ"));
}

std::optional<RecordMoment> record_moment(LogInputView const& input, char const* zone)
{
    auto const level = normalize_level(input.level.value_or("info"));
    if (!is_level_enabled(level))
        return std::nullopt;
    auto const now = std::chrono::system_clock::now();
    return RecordMoment { .level = level, .instant = now, .offset = local_utc_offset_at(now, zone) };
}

std::expected<bool, std::string> append_log_entry(std::string& out, LogInputView const& input, char const* zone)
{
    auto const moment = record_moment(input, zone);
    if (!moment)
        return false;
    auto appended = append_log_line(out, input, moment->level, moment->instant, moment->offset);
    if (!appended)
        return std::unexpected(std::move(appended.error()));
    return true;
}

std::expected<std::string, std::string> serialize_log_batch(std::span<LogInputView const> entries)
{
    std::string out;
    out.reserve(entries.size() * TYPICAL_LOG_LINE_BYTES); // one growth or none for a batch of ordinary records
    // NB: One batch is one call, so its entries share one look at TZ.
    char const* const zone = std::getenv("TZ");
    for (auto const& entry : entries) {
        auto appended = append_log_entry(out, entry, zone);
        if (!appended)
            return std::unexpected(std::move(appended.error()));
    }
    return out;
}

std::expected<std::string, std::string> serialize_log_batch(std::span<LogInput const> entries)
{
    return serialize_log_batch(views_of(entries));
}

} // namespace logging
