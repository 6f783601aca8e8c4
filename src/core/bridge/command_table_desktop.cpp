// Entries of the self-update commands and of the task notification and open-path commands.
#include "core/bridge/command_table_entries.h"

namespace command_table_detail {

// A task event the interface wants shown as a system notification.
static RecordSpec const& task_event_notice()
{
    // None of the four fields is marked optional, so a notice that has no body text still has to
    // send `body`, for example as an empty string.
    static RecordSpec const s_record{
        .name = "TaskEventNotice",
        .fields = {
            {.name = "id", .type = ValueType::Text},
            {.name = "sessionId", .type = ValueType::Text},
            {.name = "title", .type = ValueType::Text},
            {.name = "body", .type = ValueType::Text},
        },
    };
    return s_record;
}

// Holds the entries for checking, fetching and installing an update and for restarting. Those that
// install or restart ask for `app()`; the checking and fetching ones do not.
static void add_update_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    // All four arguments may be absent, so a call with none of them is well formed and the body
    // must cope without them.
    table.push_back(synchronous("check_for_update", {
        optional_text("baseUrl"),
        optional_text("flavor"),
        optional_text("authToken"),
        optional_text("currentVersion"),
    }));
    table.push_back(synchronous("consume_update_failure_notice"));
    table.push_back(synchronous("get_update_download_progress"));
    table.push_back(synchronous("prefetch_update_artifact"));
    // The `_async` ending is only part of the command name. This entry is registered as
    // synchronous, like the one above it, and so is `install_update_and_restart_async` below.
    table.push_back(synchronous("prefetch_update_artifact_async"));
    table.push_back(synchronous("install_update_and_restart", {app(), optional_text("artifactPath")}));
    table.push_back(synchronous("install_update_and_restart_async", {app(), optional_text("artifactPath")}));
    table.push_back(synchronous("restart_app", {app()}));
}

static void add_notification_and_path_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(asynchronous_blocking("get_task_notification_permission", {app()}));
    table.push_back(asynchronous_blocking("request_task_notification_permission", {app()}));
    table.push_back(asynchronous("open_task_notification_settings", {app()}));
    table.push_back(synchronous("show_task_event_notification", {app(), record("notice", task_event_notice())}));
    // The ids are plain texts and the list may be empty. No app handle is requested, unlike in the
    // entry that shows a notification.
    table.push_back(synchronous("dismiss_task_event_notifications", {list_of("ids", ValueType::Text)}));
    // `count` is unsigned, so 0 is the lowest badge value a caller can send, and `tooltip` is
    // needed even then.
    table.push_back(synchronous("set_task_notification_badge", {app(), u32("count"), text("tooltip")}));
    table.push_back(synchronous("open_path", {text("path")}));
    table.push_back(synchronous("list_open_with_options", {text("path")}));
    // The path is sent again together with the option id, so this entry does not rely on state
    // kept from `list_open_with_options`.
    table.push_back(synchronous("open_path_with", {text("path"), text("optionId")}));
}

// The update entries are appended before the notification and path entries; this order is what
// fixes their place in the table.
void add_desktop_commands(std::vector<CommandSpec>& table)
{
    add_update_commands(table);
    add_notification_and_path_commands(table);
}

} // namespace command_table_detail
