/*
 * Works out one notification permission state from several desktop sources, and starts the
 * desktop's own settings program. query collects the application identifier and the settings path
 * on the calling thread, then hands query_native to wait_for_query, which bounds the wait.
 * query_native goes from the bus to the server's capabilities, then to inhibition and the GNOME
 * banner switch, and stops at the first step that settles the answer. open_settings is independent
 * of that path.
 */
#include "platform/notifications/windows_permission.h"

#include "core/context/app_config.h"
#include "platform/notifications/notification_bus.h"
#include "platform/notifications/permissions.h"
#include "platform/spawn.h"

#include <gio/gio.h>

#include <array>
#include <cstdlib>

namespace notifications::windows_permission {

using permission_contract::DesktopNotificationState;

// The desktop's "show banners" switch where the GNOME schema is installed; true elsewhere.
static bool desktop_shows_banners()
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return true;
    // TRUE searches the parent sources too. The schema and its key are checked first because
    // g_settings_new aborts the process when the schema is not installed, and reading a key the
    // schema lacks is fatal as well.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications", TRUE);
    if (!schema)
        return true;
    bool const has_key = g_settings_schema_has_key(schema, "show-banners");
    g_settings_schema_unref(schema);
    if (!has_key)
        return true;
    GSettings* settings = g_settings_new("org.gnome.desktop.notifications");
    bool const shows = g_settings_get_boolean(settings, "show-banners") != FALSE;
    g_object_unref(settings);
    return shows;
}

permission_contract::PermissionResult query_native(std::string const&, std::string const& settings_path)
{
    auto bus = NotificationBus::connect();
    if (!bus)
        return std::unexpected(std::string("query_failed"));
    // NB: The wait for the answer is bounded by the caller; this call may outlive it and is then dropped.
    auto capabilities = (*bus)->get_capabilities(std::chrono::milliseconds(25'000));
    if (!capabilities) {
        // A missing notification service is a valid answer with a state of its own; any other
        // failure leaves the state unknown and becomes an error.
        if (capabilities.error().is_missing_service())
            return permission_contract::map_desktop(DesktopNotificationState::ServerMissing, settings_path);
        return std::unexpected(std::string("query_failed"));
    }
    // An inhibition query that fails counts as not inhibited, so the banner switch then decides
    // alone.
    if ((*bus)->inhibited().value_or(false) || !desktop_shows_banners())
        return permission_contract::map_desktop(DesktopNotificationState::DisabledForUser, settings_path);
    return permission_contract::map_desktop(DesktopNotificationState::Enabled, settings_path);
}

permission_contract::PermissionResult query(runtime::Runtime& runtime, std::chrono::milliseconds limit)
{
    auto config = app_context::generated_config();
    if (!config)
        return std::unexpected(std::string("query_failed"));
    // The task owns copies of both strings, since it may still be running when the wait has ended
    // and this frame is gone.
    return permission_contract::wait_for_query(
        runtime,
        [aumid = config->identifier, settings_path = permissions::settings_path()] {
            return query_native(aumid, settings_path);
        },
        limit);
}

std::expected<void, std::string> open_settings()
{
    struct SettingsProgram {
        char const* name;
        char const* argument;
    };
    static constexpr std::array<SettingsProgram, 3> PROGRAMS { {
        { "gnome-control-center", "notifications" },
        { "systemsettings", "kcm_notifications" },
        { "xfce4-notifyd-config", nullptr },
    } };
    char const* path = std::getenv("PATH");
    for (auto const& program : PROGRAMS) {
        auto found = platform_process::find_in_path(program.name, path ? path : "");
        if (!found)
            continue;
        // A null argument ends the list early: xfce4-notifyd-config gets { path, null, null } and
        // runs without arguments.
        std::array<gchar*, 3> argv { const_cast<gchar*>(found->c_str()), const_cast<gchar*>(program.argument), nullptr };
        // NB: Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate child that
        // exits at once, so the settings program is detached from us and never left as a zombie.
        GError* error = nullptr;
        auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL
                                              | G_SPAWN_STDERR_TO_DEV_NULL);
        if (g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, &error))
            return {};
        // A program that is found but fails to start is not final: its error is freed and the next
        // one is tried.
        g_clear_error(&error);
    }
    return std::unexpected(std::string("open_settings_failed"));
}

} // namespace notifications::windows_permission
