// What the desktop says about our notifications, and the desktop's notification settings. Blocking: the query
// waits for the session bus, so it runs on the blocking pool; any thread.
#pragma once

#include "platform/notifications/permission_contract.h"

#include <chrono>
#include <expected>
#include <string>

namespace notifications::windows_permission {

// Asks the notification server for its capabilities, then whether it is inhibited, then the desktop's
// "show-banners" setting. Errors: "query_failed" (no bus, or the server answered with an error).
[[nodiscard]] permission_contract::PermissionResult query_native(std::string const& aumid,
                                                                 std::string const& settings_path);

// query_native on the blocking pool, waited for at most `limit`.
[[nodiscard]] permission_contract::PermissionResult query(runtime::Runtime& runtime,
                                                          std::chrono::milliseconds limit = permission_contract::QUERY_WAIT);

// Starts the first notification settings program found on PATH, detached. Error: "open_settings_failed".
[[nodiscard]] std::expected<void, std::string> open_settings();

} // namespace notifications::windows_permission
