// The one log record an action leaves: event "cua.action.timing", written synchronously into the shared log
// folder. A failed action is always recorded, a successful one only while KELVO_CUA_VERBOSE_LOG is on. The record
// carries summaries, never screenshots, script bodies, script output or typed text. Any thread.
#pragma once

#include "support/json.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace cua_actions {

// The first `limit` characters (Unicode scalar values) of valid UTF-8 text; no marker is added.
[[nodiscard]] std::string preview_for_log(std::string_view text, std::size_t limit);
// How many characters (Unicode scalar values) valid UTF-8 text holds.
[[nodiscard]] std::size_t character_count(std::string_view text);

// KELVO_CUA_VERBOSE_LOG is "1", "true", "yes" or "on" once trimmed, in any ASCII case; read at every call.
[[nodiscard]] bool verbose_log_enabled();

// What the record keeps of the request's parameters and of the result.
[[nodiscard]] Json params_summary(std::string_view action, Json const& params);
[[nodiscard]] Json result_summary(Json const& result);
// The record's data: action, durationMs, durationSeconds, params and result.
[[nodiscard]] Json timing_data(std::string_view action, Json const& params, std::chrono::milliseconds duration,
                               Json const& result);

// Writes the record for one dispatched action; `label` becomes the record's component. A record that cannot be
// written is dropped: logging never changes the result.
void log_native_action_timing(std::string_view label, std::string_view action, Json const& params,
                              std::chrono::steady_clock::time_point started, Json const& result);

} // namespace cua_actions
