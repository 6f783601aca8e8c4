/*
 * Finds the app home path and hands it to file_system's opener, whose result returns unchanged.
 */
#include "logging/held_app_home.h"

#include "logging/app_home.h"

#include <cerrno>

namespace logging {

std::expected<file_system::HeldFolder, SystemError> held_app_home()
{
    auto const home = app_home_dir();
    // ENOENT is supplied here, not read from errno.
    if (!home)
        return std::unexpected(SystemError { "getenv HOME", ENOENT });
    return file_system::held_app_home(*home);
}

} // namespace logging
