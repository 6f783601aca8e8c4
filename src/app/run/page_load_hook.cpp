/*
 * Reports page loads and, after a finished one, arranges a single delayed look at the ready flag.
 * handle_page_load writes the report and starts the watchdog. Its timer passes the check to the
 * task pool, where check_renderer_ready logs the window's address and runs the probe script if the
 * flag is still false.
 */
#include "app/run/page_load_hook.h"

#include "app/run/renderer_init_script.h"
#include "app/run/renderer_ready.h"
#include "logging/log_writer.h"
#include "logging/stderr_line.h"
#include "runtime/runtime.h"
#include "runtime/timer_service.h"
#include "support/str_cat.h"


namespace renderer_diagnostics {

static void check_renderer_ready(shell::AppHandle& app, std::string const& label)
{
    // The flag belongs to the process, so a ready report from one page also silences the watchdogs
    // of other windows.
    if (renderer_ready())
        return;
    auto address = app.window_url(label);
    logging::log_with_level(logging::LogLevel::Error, "desktop-app", "webview.renderer_ready_timeout",
                            str_cat("window=", label, " url=", address ? *address : std::string("(unavailable)")));
    // An error here means the script could not be run; what the probe finds comes back separately,
    // through the renderer_startup_diagnostic command.
    auto probe = app.evaluate_script(label, std::string(renderer_timeout_probe_script()));
    if (!probe)
        logging::log_with_level(logging::LogLevel::Error, "desktop-app", "webview.renderer_timeout_eval_failed",
                                str_cat("window=", label, " error=", probe.error()));
}

void spawn_renderer_ready_watchdog(shell::AppHandle& app, std::string window_label, std::chrono::milliseconds delay)
{
    // Safe: the application shuts its runtime down, dropping pending timers and waiting for tasks, before it goes.
    app.runtime().timers().schedule_after(delay, [&app, label = std::move(window_label)]() mutable {
        // NB: Timer tasks share one thread, so the check itself runs on the task pool.
        app.runtime().spawn([&app, label = std::move(label)] { check_renderer_ready(app, label); });
    });
}

void handle_page_load(shell::AppHandle& app, shell::PageLoadEvent const& event, std::chrono::milliseconds ready_timeout)
{
    std::string message = str_cat("window=", event.window_label, " url=", event.url, " event=",
                                  shell::page_load_phase_name(event.phase));
    logging::write_stderr_line(str_cat("[desktop-webview] ", message));
    logging::log_with_level(logging::LogLevel::Info, "desktop-app", "webview.page_load", message);
    // Counting from the finish, the default check comes 7 seconds after the load ends; a reload
    // starts another.
    if (event.phase == shell::PageLoadPhase::Finished)
        spawn_renderer_ready_watchdog(app, event.window_label, ready_timeout);
}

} // namespace renderer_diagnostics
