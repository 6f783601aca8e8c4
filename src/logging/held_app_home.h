// The application home held open for work below it (file_system/held_folder.h): app_home_dir() opened once per
// process, its last component without following a link, made 0700 when missing. Every folder below the app home
// is reached from this one with HeldFolder::folder_below, never by its path. Any thread; blocking file work on the
// first call. ENOENT when neither HOME nor USERPROFILE qualifies.
#pragma once

#include "file_system/held_folder.h"

#include <expected>

namespace logging {

[[nodiscard]] std::expected<file_system::HeldFolder, SystemError> held_app_home();

} // namespace logging
