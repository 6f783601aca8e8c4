#include "app/run/subsystem_hooks.h"

#include "root_support/user_temporaries.h"
#include "logging/log_writer.h"
#include "platform/notifications/task_notifications.h"
#include "platform/notifications/windows_activation.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "template_package_broker/foundation/work_folders.h"
#include "support/scaled_wait.h"
#include "support/str_cat.h"
#include "updates/metadata_locking.h"

namespace subsystem_hooks {

bool run_activation_only_if_requested(std::vector<std::string> const& args, std::string_view identifier,
                                      std::chrono::milliseconds wait)
{
    return notifications::windows_activation::run_activation_only_if_requested(args, identifier, wait);
}

void configure_task_notifications(TaskNotificationWiring wiring)
{
    notifications::set_task_notification_host({
        .bring_main_window_forward = std::move(wiring.bring_main_window_forward),
        .post_to_event_loop = std::move(wiring.post_to_event_loop),
        .ready_wait = scaled_wait(notifications::windows_activation::READY_WAIT, wiring.wait_scale),
    });
}

void start_task_notifications(shell::AppHandle& app) { notifications::start_windows_task_notifications(app); }

void shutdown_task_notifications() { notifications::shutdown_windows_task_notifications(); }

void check_update_lock_at_startup()
{
    auto const lock = updates::update_lock_path_current();
    updates::cleanup_stale_update_lock(lock);
    if (updates::update_lock_is_active(lock))
        logging::log_update_error(str_cat("update already in progress; lock active at ", lock.string()));
}

void start_leftover_sweep(shell::AppHandle& app)
{
    app.runtime().spawn_blocking([] {
        user_temporaries::settle_leftovers();
        template_package_broker::sweep_work_folders(nullptr);
    });
}

} // namespace subsystem_hooks
