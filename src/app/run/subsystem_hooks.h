// Where start-up and exit call into subsystems that this build does not have yet: the task notifications (with
// their toast activator) and the self-update lock. Each is a no-op with the interface its subsystem will have,
// so start-up keeps its order when they arrive. Main thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class AppHandle;
}

namespace subsystem_hooks {

inline constexpr std::string_view TOAST_ACTIVATION_ARGUMENT = "--kelvo-toast-activation";

// True when an argument after the program name is exactly "--kelvo-toast-activation": the process was started
// only to serve a notification's activation, which it has then done (no-op for now), and must end.
[[nodiscard]] bool run_activation_only_if_requested(std::vector<std::string> const& args, std::string_view identifier);

// Task notifications: set up by the setup hook (an error is logged, not fatal) and shut down at exit.
[[nodiscard]] std::expected<void, std::string> initialize_task_notifications(shell::AppHandle& app);
void shutdown_task_notifications();

// The self-update lock: a stale lock is cleaned up and an active one reported; never blocks start-up.
void check_update_lock_at_startup();

} // namespace subsystem_hooks
