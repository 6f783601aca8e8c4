// Task notifications: the interface's task notices shown on the desktop notification service while the main
// window does not have the focus, the two maps that remember what was shown, dismissal, the routing of a click
// to its session, and the life of the service from the set-up hook to exit.
// The commands run on the event-loop thread (synchronous) and may block while the service starts; clicks arrive
// on the activation server's thread and are handed to the event-loop thread.
#pragma once

#include "platform/notifications/task_notice.h"
#include "support/poisonable_mutex.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {
class AppHandle;
}

namespace notifications::windows_activation {
class ActivationServer;
}

namespace notifications {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view OPEN_SESSION_EVENT = "task-notification:open-session";

// How the running program lets the service reach its window and event loop; set before the service starts.
struct TaskNotificationHost {
    // Shows, restores and focuses the main window (the tray follows); runs on the event-loop thread. When empty
    // the window operations of the application handle are used.
    std::function<void(shell::AppHandle&)> bring_main_window_forward {};
    // Hands work to the event-loop thread. When empty, the default GLib main context (the window shell's loop).
    std::function<void(std::move_only_function<void()>)> post_to_event_loop {};
    // How long a start waits for the activation server to be ready.
    std::chrono::milliseconds ready_wait { 10'000 };
};

void set_task_notification_host(TaskNotificationHost host);

namespace task_notification_targets {
// Notice id to session id.
PoisonableMutex<std::map<std::string, std::string>>& TARGETS();
} // namespace task_notification_targets

namespace windows_task_toasts {
struct ShownToast {
    std::uint32_t server_id = 0;
    std::string launch_argument {};
    std::string aumid {};
};
// Notice id to what the notification server knows of it.
PoisonableMutex<std::map<std::string, ShownToast>>& TOASTS();
} // namespace windows_task_toasts

PoisonableMutex<std::unique_ptr<windows_activation::ActivationServer>>& WINDOWS_TASK_ACTIVATION();

// Starts the activation server unless one runs. Errors: the server's start error, or the slot lock's.
[[nodiscard]] std::expected<void, std::string> initialize_windows_task_notifications(shell::AppHandle& app);

// The same start on a worker thread, so start-up never waits for the notification service (without one, a start
// takes as long as the bus takes to give up on it); a failure is logged. A notice shown before the server is up
// starts it itself, so notices work from the moment the service appears. Joined by the shutdown.
void start_windows_task_notifications(shell::AppHandle& app);

// Closes every remembered notification, then stops the server. Called once at exit.
void shutdown_windows_task_notifications();

// Closes the remembered notifications of the ids in order and forgets them; failures are logged.
void dismiss_windows_task_notifications(std::vector<std::string> const& ids);

// The event-loop half of a click: the main window comes forward, then the session's event goes to "main".
void activate_task_notification(shell::AppHandle& app, std::string const& session_id);

// The command bodies: true when shown, false when skipped for a focused main window; null after a dismissal.
[[nodiscard]] std::expected<bool, std::string> show_task_event_notification(shell::AppHandle& app,
                                                                            TaskEventNotice const& notice);
[[nodiscard]] std::expected<void, std::string> dismiss_task_event_notifications(std::vector<std::string> const& ids);

} // namespace notifications
