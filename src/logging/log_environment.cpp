/*
 * Takes the raw getenv pointers for one record; the strings stay the C library's, so a later
 * setenv may invalidate them.
 */
#include "logging/log_environment.h"

#include "logging/app_home.h"

#include <cstdlib>

namespace logging {

LogEnvironment read_log_environment()
{
    LogEnvironment found;
    found.home = std::getenv("HOME");
    if (!is_usable_home_value(found.home))
        found.user_profile = std::getenv("USERPROFILE");
    found.tz = std::getenv("TZ");
    found.debug = std::getenv("KELVO_DEBUG");
    return found;
}

} // namespace logging
