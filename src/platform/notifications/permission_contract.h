// The notification permission as the interface reads it, and the mapping from what the desktop reports.
// Pure, except the two helpers that run a query on the blocking pool and bound its wait. Any thread.
#pragma once

#include "support/json.h"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace runtime {
class Runtime;
}

namespace notifications::permission_contract {

struct NotificationPermission {
    std::string status {};
    std::optional<std::string> reason {};
    std::string settings_path {};

    // {status, reason, canRequest: false, canOpenSettings: true, settingsPath}, in that order.
    [[nodiscard]] OrderedJson to_json() const;
};

using PermissionResult = std::expected<NotificationPermission, std::string>;

inline constexpr std::chrono::milliseconds QUERY_WAIT { 5'000 };

// What the desktop told us, in the order it was learnt.
enum class DesktopNotificationState {
    Enabled,          // the server answered and nothing silences it
    DisabledForUser,  // the server is inhibited, or the desktop hides every banner
    ServerMissing,    // nobody owns the notification service's name
};

[[nodiscard]] NotificationPermission map_desktop(DesktopNotificationState state, std::string settings_path);

// "Settings → System → Notifications → <display name>".
[[nodiscard]] std::string settings_path_for(std::string_view display_name);

// Runs the query on the blocking pool and waits for it at most `limit`: "query_timeout" when the limit passes
// first (the query runs on and its result is dropped), "query_failed" when it ends without a result.
[[nodiscard]] PermissionResult wait_for_query(runtime::Runtime& runtime, std::function<PermissionResult()> query,
                                              std::chrono::milliseconds limit = QUERY_WAIT);

} // namespace notifications::permission_contract
