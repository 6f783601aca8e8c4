// The environment variables that writing one record reads (HOME, USERPROFILE, TZ and KELVO_DEBUG), found in one pass
// over the environment instead of one lookup each: with a few dozen variables, four lookups per record cost more
// than forming the record's time stamps. Nothing is cached, so a change shows at the next record, as with getenv.
// Any thread, with getenv's own rules about changes to the environment.
#pragma once

namespace logging {

struct LogEnvironment {
    char const* home = nullptr;         // HOME
    char const* user_profile = nullptr; // USERPROFILE
    char const* tz = nullptr;           // TZ
    char const* debug = nullptr;        // KELVO_DEBUG
};

// Each value as getenv would answer it (the first entry of that name), or null when unset.
[[nodiscard]] LogEnvironment read_log_environment();

} // namespace logging
