/*
 * Prepares GIO launches so that the started app can be recognised and followed. A caller launches
 * with the marked context, releases it and then calls after_marked_launch, while the context's
 * "launched" signal passes the reported pid on to be watched.
 */
#include "platform/open_paths/marked_launch.h"

#include "platform/inherited_apps.h"

#include <string>
#include <string_view>

namespace open_paths {

// GIO names the launched app's pid in the launch's platform data.
static void on_launched(GAppLaunchContext*, GAppInfo*, GVariant* platform_data, gpointer)
{
    gint32 pid = 0;
    if (platform_data && g_variant_lookup(platform_data, "pid", "i", &pid) && pid > 0)
        platform_process::watch_launched_app(static_cast<pid_t>(pid));
}

GAppLaunchContext* marked_launch_context()
{
    GAppLaunchContext* context = g_app_launch_context_new();
    g_signal_connect(context, "launched", G_CALLBACK(on_launched), nullptr);
    std::string_view const mark(platform_process::OPENED_APP_MARK);
    auto const equals = mark.find('=');
    // Splits the mark at "=" into name and value; the variable is set for the launched app only,
    // not for this process.
    g_app_launch_context_setenv(context, std::string(mark.substr(0, equals)).c_str(),
                                std::string(mark.substr(equals + 1)).c_str());
    return context;
}

void after_marked_launch() { platform_process::look_for_inherited_apps(); }

} // namespace open_paths
