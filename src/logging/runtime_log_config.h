// Which log levels reach the files: loaded once, on first use, from KELVO_LOG_LEVELS / KELVO_LOG_LEVEL and the
// home folder's config.json, then replaced only by set_runtime_log_config (in memory; nothing is written back).
// Any thread. A poisoned configuration lock never stops logging: readers fall back to a fresh load.
#pragma once

#include "support/json.h"
#include "support/poisonable_mutex.h"

#include <string>
#include <string_view>
#include <vector>

namespace logging {

struct RuntimeLogConfig {
    bool log_to_file = true;
    std::vector<std::string> log_levels = {}; // never empty, canonical order, no duplicates

    bool operator==(RuntimeLogConfig const&) const = default;
};

// {"logToFile": ..., "logLevels": [...]} in that order.
OrderedJson to_ordered_json(RuntimeLogConfig const& config);

// Reads the environment and config.json (precedence: config.json logLevels, KELVO_LOG_LEVELS, KELVO_LOG_LEVEL,
// the default list). Never fails: anything unreadable or malformed is skipped.
RuntimeLogConfig load_runtime_log_config();
// The levels a config.json text selects, or the fallback when the text does not name any (not JSON, not an
// object, no logLevels key, a logLevels of another type).
std::vector<std::string> log_levels_from_config_text(std::string_view text, std::vector<std::string> fallback);

// The process-wide configuration, loaded on first use.
PoisonableMutex<RuntimeLogConfig>& runtime_log_config_store();

// A copy of the stored configuration; a fresh load when the lock is poisoned.
RuntimeLogConfig current_runtime_log_config();
// Stores the normalised levels (logToFile is always true) and answers what is now in force; with a poisoned lock
// nothing is stored and the new configuration is still answered.
RuntimeLogConfig replace_runtime_log_config(std::vector<std::string> const& levels);
// Whether records of this (normalised) level are written.
bool is_level_enabled(std::string_view level);

// KELVO_DEBUG is exactly "1" or "true" in any ASCII case (not trimmed); read on every call.
bool debug_stderr_enabled();
// The same rule for a value of KELVO_DEBUG already read (null: unset).
bool debug_stderr_enabled(char const* value);

} // namespace logging
