// The launches of the user's apps through GIO. GLib starts an app through a child that exits at once, so the app
// comes to the program (a child subreaper) and nobody waits for it: it carries the opened-app mark, and the program
// watches the pid GIO reports and looks again after the launch, to reap it when it ends (platform/inherited_apps.h).
#pragma once

#include <gio/gio.h>

namespace open_paths {

// A launch context whose apps carry the mark; the caller unreferences it after the launch.
[[nodiscard]] GAppLaunchContext* marked_launch_context();

// After a launch with that context, whether or not it succeeded.
void after_marked_launch();

} // namespace open_paths
