#include "logging/log_serializer.h"

#include "logging/log_levels.h"
#include "logging/log_record.h"
#include "logging/redact.h"
#include "logging/runtime_log_config.h"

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
    if (input.data) {
        auto redacted = redact_value(*input.data);
        if (!redacted.is_null()) {
            try {
                // Keys are written as given; a key that is not UTF-8 gets U+FFFD instead of failing the record.
                record.insert_json(RecordKey::Data, redacted.dump(-1, ' ', false, Json::error_handler_t::replace));
            } catch (Json::exception const& error) {
                return std::unexpected(std::string(error.what()));
            }
        }
    }

    std::string ts;
    std::string ts_local;
    append_timestamp(ts, instant, UtcOffset{});
    append_timestamp(ts_local, instant, offset);
    auto zone = time_zone_text(offset);
    record.insert_plain(RecordKey::Ts, ts);
    record.insert_plain(RecordKey::TsLocal, ts_local);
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

std::expected<std::string, std::string> serialize_log_batch(std::vector<LogInput> entries)
{
    std::string out;
    for (auto const& entry : entries) {
        auto appended = append_log_entry(out, view_of(entry));
        if (!appended)
            return std::unexpected(std::move(appended.error()));
    }
    return out;
}

} // namespace logging
