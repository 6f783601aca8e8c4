/*
 * Connects the permission commands to the desktop query and settings code, adding just the choice
 * of the name shown in the settings path. Asking for permission takes the same route as reading
 * it.
 */
#include "platform/notifications/permissions.h"

#include "core/context/app_config.h"
#include "platform/notifications/windows_permission.h"

namespace notifications::permissions {

std::string settings_path()
{
    auto config = app_context::generated_config();
    // Without a configuration the name is empty, so the path ends after its last arrow.
    if (!config)
        return permission_contract::settings_path_for("");
    return permission_contract::settings_path_for(config->product_name.empty() ? config->identifier
                                                                               : config->product_name);
}

permission_contract::PermissionResult get_task_notification_permission(runtime::Runtime& runtime,
                                                                       std::chrono::milliseconds limit)
{
    return windows_permission::query(runtime, limit);
}

permission_contract::PermissionResult request_task_notification_permission(runtime::Runtime& runtime,
                                                                           std::chrono::milliseconds limit)
{
    // Passing the limit on keeps the caller's bound on the wait; this call can fail just as the
    // plain query does.
    return get_task_notification_permission(runtime, limit);
}

std::expected<void, std::string> open_task_notification_settings() { return windows_permission::open_settings(); }

} // namespace notifications::permissions
