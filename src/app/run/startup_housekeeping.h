// The housekeeping of start-up before the application is assembled: announcing the embedded interface build
// and deleting the retired knowledge preview cache. Main thread, before the event loop.
#pragma once

#include "file_system/held_folder.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace startup_housekeeping {

// "[desktop-webview] embedded frontend build nonce={nonce}" on standard error and an info record.
void announce_frontend_build(std::string_view nonce);

// The retired cache under the application home folder.
[[nodiscard]] std::filesystem::path retired_preview_cache(std::filesystem::path const& app_home);

// Removes the retired cache with everything in it: an info record when it was there, nothing when it was not,
// a warn record when it could not be removed. No home folder: nothing. The cache's folder is held from the app
// home without following a link.
void remove_retired_preview_cache(std::optional<file_system::HeldFolder> const& app_home);

} // namespace startup_housekeeping
