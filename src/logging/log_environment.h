// The environment variables that writing one record reads (HOME, USERPROFILE, TZ and KELVO_DEBUG), looked up once
// per record and handed down, and USERPROFILE only when HOME does not qualify (the log folder then depends on HOME
// alone). Nothing is cached, so a change shows at the next record. Any thread, with getenv's own rules.
// NB: Through getenv, not a walk of `environ` of our own: the C library's lookups are what the rest of the
// process (and the thread checker) already treats as the way to read the environment.
#pragma once

namespace logging {

struct LogEnvironment {
    char const* home = nullptr;         // HOME
    char const* user_profile = nullptr; // USERPROFILE; null as well while HOME qualifies
    char const* tz = nullptr;           // TZ
    char const* debug = nullptr;        // KELVO_DEBUG
};

[[nodiscard]] LogEnvironment read_log_environment();

} // namespace logging
