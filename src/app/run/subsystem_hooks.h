// Where start-up and exit call into other subsystems: the task notifications (with their activation server)
// the self-update lock and the sweep of leftovers. Main thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class AppHandle;
}

namespace subsystem_hooks {

inline constexpr std::string_view TOAST_ACTIVATION_ARGUMENT = "--kelvo-toast-activation";

// True when an argument after the program name is exactly "--kelvo-toast-activation": the process was started
// only to serve a notification's activation, which it has then done (the first click the notification server
// reports, or `wait`), and must end without building any window.
[[nodiscard]] bool run_activation_only_if_requested(std::vector<std::string> const& args, std::string_view identifier,
                                                    std::chrono::milliseconds wait = std::chrono::seconds(30));

struct TaskNotificationWiring {
    // Brings the main window forward on the event-loop thread; empty: the shell's window operations.
    std::function<void(shell::AppHandle&)> bring_main_window_forward {};
    // Hands a click's work to the event-loop thread; empty: the window shell's loop.
    std::function<void(std::move_only_function<void()>)> post_to_event_loop {};
    // Scales the wait for the notification service to start (kelvo-invoke's wait scale); 1 keeps 10 s.
    double wait_scale = 1.0;
};

// How task notifications reach the window and the event loop; before the first start.
void configure_task_notifications(TaskNotificationWiring wiring);

// Task notifications: set up by the setup hook off the start-up path (an error is logged, not fatal) and shut
// down at exit.
void start_task_notifications(shell::AppHandle& app);
void shutdown_task_notifications();

// The self-update lock: a stale lock is deleted and an active one reported (an error record); never blocks or
// fails start-up.
void check_update_lock_at_startup();

// Settles what a crashed or finished earlier process left in the work folders, on the blocking pool, so the
// first window never waits for it.
void start_leftover_sweep(shell::AppHandle& app);

} // namespace subsystem_hooks
