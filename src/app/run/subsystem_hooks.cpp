#include "app/run/subsystem_hooks.h"

#include <algorithm>

namespace subsystem_hooks {

bool run_activation_only_if_requested(std::vector<std::string> const& args, std::string_view)
{
    if (args.size() < 2)
        return false;
    // TODO: Serve the notification's activation here once task notifications exist.
    return std::any_of(args.begin() + 1, args.end(), [](std::string const& arg) { return arg == TOAST_ACTIVATION_ARGUMENT; });
}

std::expected<void, std::string> initialize_task_notifications(shell::AppHandle&)
{
    return {};
}

void shutdown_task_notifications() { }

void check_update_lock_at_startup() { }

} // namespace subsystem_hooks
