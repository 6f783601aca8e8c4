#include "logging/log_serializer.h"

#include "logging/log_levels.h"
#include "logging/log_record.h"
#include "logging/redact.h"
#include "logging/runtime_log_config.h"

namespace logging {

// "2025-03-04T05:06:07.123456789+08:00" and a little room.
constexpr std::size_t MAX_TIMESTAMP_BYTES = 40;
constexpr std::size_t TYPICAL_LINE_BYTES = 512;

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
    if (input.data && !input.data->is_null()) {
        std::string data;
        try {
            // Keys are written as given; a key that is not UTF-8 gets U+FFFD instead of failing the record.
            append_redacted_json(data, *input.data);
        } catch (Json::exception const& error) {
            return std::unexpected(std::string(error.what()));
        }
        record.insert_json(RecordKey::Data, std::move(data));
    }

    // NB: Both time stamps share one buffer, reserved so the first stays in place while the second is appended.
    std::string stamps;
    stamps.reserve(2 * MAX_TIMESTAMP_BYTES);
    append_timestamp(stamps, instant, UtcOffset{});
    std::size_t const utc_end = stamps.size();
    append_timestamp(stamps, instant, offset);
    auto zone = time_zone_text(offset);
    record.insert_plain(RecordKey::Ts, std::string_view(stamps).substr(0, utc_end));
    record.insert_plain(RecordKey::TsLocal, std::string_view(stamps).substr(utc_end));
    record.insert_plain(RecordKey::TimeZone, zone);

    record.append_line(out);
    return {};
}

std::expected<bool, std::string> append_log_entry(std::string& out, LogInputView const& input)
{
    auto level = normalize_level(input.level.value_or("info"));
    if (!is_level_enabled(level))
        return false;
    auto now = std::chrono::system_clock::now();
    auto appended = append_log_line(out, input, level, now, local_utc_offset_at(now));
    if (!appended)
        return std::unexpected(std::move(appended.error()));
    return true;
}

std::expected<std::string, std::string> serialize_log_batch(std::span<LogInput const> entries)
{
    std::string out;
    out.reserve(entries.size() * TYPICAL_LINE_BYTES); // one growth or none for a batch of ordinary records
    for (auto const& entry : entries) {
        auto appended = append_log_entry(out, view_of(entry));
        if (!appended)
            return std::unexpected(std::move(appended.error()));
    }
    return out;
}

} // namespace logging
