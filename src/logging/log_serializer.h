// Turns log entries into the bytes of their JSON lines: level filter, time stamps, defaults, bounded texts and
// redacted data. Runs on the calling thread; reads the runtime log configuration once per entry.
#pragma once

#include "logging/log_input.h"
#include "logging/log_time.h"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// Room for one ordinary record's line, so a batch's text grows once or not at all.
inline constexpr std::size_t TYPICAL_LOG_LINE_BYTES = 512;

// The kept entries as JSON lines, in entry order; zero bytes when every entry is filtered out.
[[nodiscard]] std::expected<std::string, std::string> serialize_log_batch(std::span<LogInputView const> entries);
[[nodiscard]] std::expected<std::string, std::string> serialize_log_batch(std::span<LogInput const> entries);

// Appends the line of one entry when its level is enabled; answers whether it was kept.
[[nodiscard]] std::expected<bool, std::string> append_log_entry(std::string& out, LogInputView const& input);
// The same with the value of TZ already read (null: unset), for callers that read the environment once.
[[nodiscard]] std::expected<bool, std::string> append_log_entry(std::string& out, LogInputView const& input,
                                                                char const* zone);

// What a record takes from the moment it is logged: its normalised level, and its time and the zone's offset
// then. None when that level is not enabled now, so the entry leaves no record.
struct RecordMoment {
    std::string_view level;
    LogInstant instant;
    UtcOffset offset;
};
[[nodiscard]] std::optional<RecordMoment> record_moment(LogInputView const& input, char const* zone);

// Appends the line of one entry at a given instant and offset, whatever the enabled levels (for tests and for
// callers that filter themselves). `level` is already normalised.
[[nodiscard]] std::expected<void, std::string> append_log_line(std::string& out, LogInputView const& input,
                                                               std::string_view level, LogInstant instant,
                                                               UtcOffset offset);

} // namespace logging
