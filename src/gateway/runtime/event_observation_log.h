// One information record for each Gateway event worth keeping in the log (MCP OAuth and tool results, session
// compaction and revert, planning and context changes); other events leave no record. Values that are missing or
// of the wrong type print "-". Any thread; writes synchronously.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace gateway_runtime {

// The record's text for an event frame, or none when its name is not one that is logged.
[[nodiscard]] std::optional<std::string> observed_event_text(std::uint32_t pid, Json const& frame);

// Writes the record, if any.
void log_observed_event(std::uint32_t pid, Json const& frame);

} // namespace gateway_runtime
