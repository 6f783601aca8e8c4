/*
 * Carries out the steps of ending the application: the quit request, the close rule, the stop
 * signal, the exit cleanup and the final join of threads. The exit flag links the first two: once
 * quitting has set it, a close of the main window is allowed.
 */
#include "app/run/exit_path.h"

#include "gateway/runtime/runtime_state.h"
#include "logging/log_writer.h"
#include "logging/stderr_line.h"
#include "platform/kill_pid.h"
#include "support/process_threads.h"
#include "support/str_cat.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace exit_path {

void quit_application(AppExitFlag* flag, std::function<void(int exit_code)> const& request_exit)
{
    if (flag)
        (void)flag->exiting().with_locked([](bool& exiting) { exiting = true; }); // poisoned: exit all the same
    request_exit(0);
}

bool main_window_close_allowed(AppExitFlag* flag)
{
    if (!flag)
        return false;
    // The outer result is empty when the lock is poisoned, which counts as not exiting.
    auto const exiting = flag->exiting().with_locked([](bool& value) { return value; });
    return exiting && *exiting;
}

void raise_stop() { process_threads::request_stop(); }

void run_exit_cleanup(gateway_runtime::GatewayRuntimeState* gateway, std::function<void()> const& shutdown_notifications)
{
    // Comes before the early returns below, so notifications are shut down even when there is no
    // Gateway to kill.
    if (shutdown_notifications)
        shutdown_notifications();
    if (!gateway)
        return;
    auto const pid = gateway->take_pid();
    if (!pid)
        return;
    auto const message = str_cat("App exiting \u2014 killing Gateway runtime PID ", *pid);
    logging::write_stderr_line(message);
    logging::log_with_level(logging::LogLevel::Info, "desktop-app", "app.exit.kill_gateway_runtime", message);
    // The outcome is already on standard error; nothing is left to do with it while exiting.
    (void)platform_process::kill_pid(*pid);
}

void join_process_threads(int exit_code, std::chrono::milliseconds limit)
{
    if (process_threads::stop_and_join(limit))
        return;
    logging::write_stderr_line("kelvo: a background thread did not end in time; the process ends without its exit handlers");
    std::cout.flush();
    std::fflush(nullptr);
    // Skips exit handlers and static destructors, which a thread still running could collide with;
    // it need not flush streams, hence the two flushes above.
    std::_Exit(exit_code);
}

} // namespace exit_path
