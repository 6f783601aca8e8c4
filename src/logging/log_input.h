// One log entry as callers hand it in, before it becomes a record, and its reader from JSON (an object by key, or
// an array by position). Pure; any thread.
#pragma once

#include "support/json.h"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

struct LogInput {
    std::optional<std::string> level = {};     // absent means "info"
    std::string source = {};
    std::optional<std::string> component = {}; // absent means "audit" for audit records, else "app"
    std::string event = {};
    std::optional<std::string> message = {};
    std::optional<std::string> category = {};
    std::optional<std::string> outcome = {};
    std::optional<std::string> trace_id = {};
    std::optional<std::string> session_id = {};
    std::optional<std::string> request_id = {};
    std::optional<std::string> mode = {};
    std::optional<std::string> workspace = {};
    std::optional<std::string> actor = {};
    std::optional<std::string> target = {};
    std::optional<Json> data = {};             // never holds null
};

// The same entry without owning its texts, so native callers build one without copying.
struct LogInputView {
    std::optional<std::string_view> level = {};
    std::string_view source = {};
    std::optional<std::string_view> component = {};
    std::string_view event = {};
    std::optional<std::string_view> message = {};
    std::optional<std::string_view> category = {};
    std::optional<std::string_view> outcome = {};
    std::optional<std::string_view> trace_id = {};
    std::optional<std::string_view> session_id = {};
    std::optional<std::string_view> request_id = {};
    std::optional<std::string_view> mode = {};
    std::optional<std::string_view> workspace = {};
    std::optional<std::string_view> actor = {};
    std::optional<std::string_view> target = {};
    Json const* data = nullptr;
};

LogInputView view_of(LogInput const& input);
// The views of a list of entries, which must outlive them.
std::vector<LogInputView> views_of(std::span<LogInput const> inputs);

// Keys match exactly; unknown keys are ignored; null counts as absent for the optional fields; source and event
// must be strings. An array holds the fields by position (at most 15; missing trailing ones are absent). The
// error is the reader's message ("missing field `source`", "invalid type: integer `5`, expected a string").
[[nodiscard]] std::expected<LogInput, std::string> read_log_input(Json const& value);
[[nodiscard]] std::expected<LogInput, std::string> read_log_input(Json&& value);

} // namespace logging
