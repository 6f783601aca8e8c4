/*
 * Translates a desktop state into the permission record sent to the interface, and runs a
 * permission query elsewhere while the caller waits for a bounded time. map_desktop() picks the
 * fixed words and to_json() lays them out, while wait_for_query() reduces a late or broken query
 * to a short error string.
 */
#include "platform/notifications/permission_contract.h"

#include "runtime/reply_slot.h"
#include "runtime/runtime.h"

namespace notifications::permission_contract {

OrderedJson NotificationPermission::to_json() const
{
    OrderedJson json = OrderedJson::object();
    json["status"] = status;
    // The key is present even without a reason, as an explicit null.
    json["reason"] = reason ? OrderedJson(*reason) : OrderedJson(nullptr);
    json["canRequest"] = false;
    json["canOpenSettings"] = true;
    json["settingsPath"] = settings_path;
    return json;
}

NotificationPermission map_desktop(DesktopNotificationState state, std::string settings_path)
{
    switch (state) {
    case DesktopNotificationState::Enabled:
        return { .status = "allowed", .reason = std::nullopt, .settings_path = std::move(settings_path) };
    case DesktopNotificationState::DisabledForUser:
        return { .status = "blocked", .reason = "global_disabled", .settings_path = std::move(settings_path) };
    case DesktopNotificationState::ServerMissing:
        return { .status = "unavailable", .reason = "missing_identity", .settings_path = std::move(settings_path) };
    }
    // The switch covers each enumerator; a new one needs its own case, since reaching this point
    // is undefined behaviour.
    std::unreachable();
}

std::string settings_path_for(std::string_view display_name)
{
    return "Settings \u2192 System \u2192 Notifications \u2192 " + std::string(display_name);
}

PermissionResult wait_for_query(runtime::Runtime& runtime, std::function<PermissionResult()> query,
                                std::chrono::milliseconds limit)
{
    // The query can outlive this call after a timeout, so it must own what it uses and not refer
    // to the caller's locals.
    auto [sender, receiver] = runtime::make_reply_slot<PermissionResult>();
    runtime.spawn_blocking([query = std::move(query), sender = std::move(sender)]() mutable {
        try {
            sender.send(query());
        } catch (...) {
            // The dropped sender closes the slot: "query_failed".
        }
    });
    auto outcome = receiver.wait_for(limit);
    // This covers a query that ended with its own error too: that error string is passed on
    // unchanged.
    if (outcome)
        return std::move(*outcome);
    switch (outcome.error()) {
    case runtime::SlotError::TimedOut:
        return std::unexpected(std::string("query_timeout"));
    case runtime::SlotError::Closed:
        return std::unexpected(std::string("query_failed"));
    }
    return std::unexpected(std::string("query_failed"));
}

} // namespace notifications::permission_contract
