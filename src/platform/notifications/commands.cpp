#include "platform/notifications/commands.h"

#include "core/context/window_icon.h"
#include "platform/notifications/badge.h"
#include "platform/notifications/permissions.h"
#include "platform/notifications/task_notifications.h"
#include "runtime/runtime.h"

#include <chrono>

namespace notifications {

static CommandResult show_task_event_notification_command(CommandContext& context)
{
    auto notice = TaskEventNotice::from_json(context.value("notice"));
    if (!notice)
        return command_failure("invalid args `notice` for command `show_task_event_notification`: missing field `"
                               + notice.error() + "`");
    auto shown = show_task_event_notification(context.app(), *notice);
    if (!shown)
        return command_failure(std::move(shown.error()));
    return OrderedJson(*shown);
}

static CommandResult dismiss_task_event_notifications_command(CommandContext& context)
{
    auto dismissed = dismiss_task_event_notifications(context.get<std::vector<std::string>>("ids"));
    if (!dismissed)
        return command_failure(std::move(dismissed.error()));
    return OrderedJson();
}

static CommandResult permission_answer(permission_contract::PermissionResult result)
{
    if (!result)
        return command_failure(std::move(result.error()));
    return result->to_json();
}

static CommandResult get_task_notification_permission_command(CommandContext& context)
{
    auto const limit = context.wait_limit(permission_contract::QUERY_WAIT);
    return permission_answer(permissions::get_task_notification_permission(context.runtime(), limit));
}

static CommandResult request_task_notification_permission_command(CommandContext& context)
{
    auto const limit = context.wait_limit(permission_contract::QUERY_WAIT);
    return permission_answer(permissions::request_task_notification_permission(context.runtime(), limit));
}

static CommandResult open_task_notification_settings_command(CommandContext&)
{
    auto opened = permissions::open_task_notification_settings();
    if (!opened)
        return command_failure(std::move(opened.error()));
    return OrderedJson();
}

static CommandResult set_task_notification_badge_command(CommandContext& context)
{
    auto const icon = app_context::default_window_icon();
    std::optional<app_context::IconImage> application_icon;
    if (!icon.rgba.empty())
        application_icon = icon;
    auto set = set_task_notification_badge(lent_task_badge_tray(), context.get<std::uint32_t>("count"),
                                           context.get<std::string>("tooltip"), application_icon);
    if (!set)
        return command_failure(std::move(set.error()));
    return OrderedJson();
}

static constexpr CommandBinding NOTIFICATION_BINDINGS[] = {
    { "show_task_event_notification", show_task_event_notification_command },
    { "dismiss_task_event_notifications", dismiss_task_event_notifications_command },
    { "get_task_notification_permission", get_task_notification_permission_command },
    { "request_task_notification_permission", request_task_notification_permission_command },
    { "open_task_notification_settings", open_task_notification_settings_command },
    { "set_task_notification_badge", set_task_notification_badge_command },
};

CommandBindings command_bindings() { return NOTIFICATION_BINDINGS; }

} // namespace notifications
