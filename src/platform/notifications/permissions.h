// The three permission commands' bodies. Asynchronous: they run on a task-pool worker and wait for the
// blocking query there.
#pragma once

#include "platform/notifications/permission_contract.h"

#include <chrono>
#include <expected>
#include <string>

namespace notifications::permissions {

// The settings path with the product name, or the application identifier without one.
[[nodiscard]] std::string settings_path();

[[nodiscard]] permission_contract::PermissionResult get_task_notification_permission(
    runtime::Runtime& runtime, std::chrono::milliseconds limit = permission_contract::QUERY_WAIT);

// No prompt exists on the desktop: the answer is the query's.
[[nodiscard]] permission_contract::PermissionResult request_task_notification_permission(
    runtime::Runtime& runtime, std::chrono::milliseconds limit = permission_contract::QUERY_WAIT);

[[nodiscard]] std::expected<void, std::string> open_task_notification_settings();

} // namespace notifications::permissions
