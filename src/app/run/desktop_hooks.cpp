// The hooks the desktop program gives the window shell.
#include "app/run/desktop_app.h"
#include "app/run/capture_hooks.h"

#include "core/context/window_icon.h"
#include "app/run/main_window_control.h"
#include "app/run/renderer_init_script.h"
#include "app/run/renderer_ready.h"
#include "app/run/startup_housekeeping.h"
#include "app/run/shortcut_routing.h"
#include "app/run/subsystem_hooks.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/supervisor.h"
#include "logging/app_home.h"
#include "logging/held_app_home.h"
#include "logging/log_writer.h"
#include "platform/notifications/badge.h"
#include "platform/screenshot_capture/overlays.h"
#include "runtime/runtime.h"
#include "support/argument_errors.h"


namespace app_run {


// The notification-area icon with the default window icon; Quit ends the application through the exit flag.
static std::expected<void, std::string> set_up_tray(shell::AppHandle& app, DesktopState& state)
{
    state.main_window = std::make_unique<ShellMainWindow>(app);
    auto icon = app_context::default_window_icon();
    std::optional<windows_tray::TrayImage> image;
    if (!icon.rgba.empty())
        image = windows_tray::copy_tray_image(icon.rgba, icon.width, icon.height);
    auto tray = windows_tray::setup_windows_tray(*state.main_window, std::move(image), [&app, &state] {
        exit_path::quit_application(&state.exit_flag, [&app](int code) { app.request_exit(code); });
    });
    if (!tray)
        return std::unexpected(std::move(tray.error()));
    state.tray = std::move(*tray);
    // The badge command draws on the icon until the exit event takes it back, just before the tray goes.
    notifications::lend_task_badge_tray(&state.tray->tray_icon());
    state.hide_main_window = [&state](shell::AppHandle&) {
        windows_tray::hide_main_window(*state.main_window, state.tray.get());
    };
    return {};
}

std::expected<void, std::string> run_setup_hook(shell::AppHandle& app, DesktopState& state, double wait_scale)
{
    // Safe: the state outlives the event loop, and the notifications are shut down in its exit event.
    subsystem_hooks::configure_task_notifications(
        { .bring_main_window_forward = [&state](shell::AppHandle& handle) { bring_main_window_forward(handle, state); },
          .post_to_event_loop = {},
          .wait_scale = wait_scale });
    subsystem_hooks::start_task_notifications(app);

    auto backend = Backend::start(app, BackendOptions { .wait_scale = wait_scale });
    if (!backend)
        return std::unexpected("could not start the backend: " + backend.error());
    state.backend = std::move(*backend);
    state.capture_hooks = screenshot_capture_hooks(app, state.backend->states());
    subsystem_hooks::start_leftover_sweep(app);

    if (auto tray = set_up_tray(app, state); !tray)
        return std::unexpected("could not create the tray icon: " + tray.error());

    shortcut_routing::register_abort_shortcut(app);

    state.gateway = gateway_runtime::gateway_app(app, state.backend->states());
    gateway_runtime::spawn_gateway_runtime_supervisor(*state.gateway);
    return {};
}

void handle_run_event(shell::AppHandle& app, DesktopState& state, shell::RunEvent& event)
{
    switch (event.kind()) {
    case shell::RunEventKind::Exit:
        exit_path::raise_stop();
        exit_path::run_exit_cleanup(state.gateway ? state.gateway->state : nullptr,
                                    subsystem_hooks::shutdown_task_notifications);
        // The icon leaves the panel before the windows go.
        state.hide_main_window = nullptr;
        notifications::lend_task_badge_tray(nullptr);
        state.tray.reset();
        return;
    case shell::RunEventKind::CloseRequested:
        // Capture overlays come and go with every session; hiding one to the tray would leave it behind.
        if (screenshot_capture::is_overlay_label(event.window_label()))
            return;
        if (event.window_label() != MAIN_WINDOW_LABEL || exit_path::main_window_close_allowed(&state.exit_flag))
            return;
        // No tray, or an icon no host shows (no watcher took it): a hidden window could neither come back nor
        // be quit, so the close ends the application.
        if (!state.hide_main_window || (state.tray && !state.tray->tray_icon().is_registered_with_watcher()))
            return;
        event.prevent_close();
        state.hide_main_window(app);
        return;
    case shell::RunEventKind::Ready:
        return;
    }
}

void bring_main_window_forward(shell::AppHandle& app, DesktopState& state)
{
    // What the tray's show operation does, then once more step by step; a failure changes nothing.
    ShellMainWindow fallback(app);
    windows_tray::show_main_window(state.main_window ? *state.main_window : fallback, state.tray.get());
    if (!app.window_exists(MAIN_WINDOW_LABEL))
        return;
    (void)app.unminimize_window(MAIN_WINDOW_LABEL);
    (void)app.show_window(MAIN_WINDOW_LABEL);
    (void)app.focus_window(MAIN_WINDOW_LABEL);
}

shell::AppBuilder assemble_desktop_app(DesktopState& state, DesktopOptions options)
{
    shell::AppBuilder builder;
    builder.append_initialization_script(renderer_diagnostics::renderer_initialization_script())
        .on_page_load([timeout = options.renderer_ready_timeout](shell::AppHandle& app, shell::PageLoadEvent const& event) {
            renderer_diagnostics::handle_page_load(app, event, timeout);
        })
        .plugin(navigation_guard::main_navigation_guard_plugin(std::move(options.external_opener)))
        .shell_open_plugin()
        .dialog_plugin()
        .file_system_plugin()
        .clipboard_plugin()
        .global_shortcut_plugin([&state](shell::AppHandle& app, shell::ShortcutEvent const& event) {
            shortcut_routing::handle_shell_shortcut(app, event, state.capture_hooks);
        });
    if (options.single_instance)
        builder.single_instance_plugin([&state](shell::AppHandle& app, shell::SecondLaunch const&) {
            bring_main_window_forward(app, state);
        });
    builder.setup([&state, wait_scale = options.wait_scale](shell::AppHandle& app) {
        return run_setup_hook(app, state, wait_scale);
    })
        .invoke_handler([&state](shell::AppHandle&, Invocation&& invocation) {
            if (!state.backend) {
                invocation.reply(command_failure(argument_errors::command_not_found(invocation.command)));
                return;
            }
            state.backend->invoke(std::move(invocation));
        });
    return builder;
}

void run_startup_housekeeping(std::string_view frontend_build_nonce)
{
    startup_housekeeping::announce_frontend_build(frontend_build_nonce);
    auto app_home = logging::held_app_home();
    startup_housekeeping::remove_retired_preview_cache(app_home ? std::optional(std::move(*app_home)) : std::nullopt);
    subsystem_hooks::check_update_lock_at_startup();
    renderer_diagnostics::clear_renderer_ready();
}

void finish_desktop_app(shell::AppHandle& app, DesktopState& state)
{
    if (state.gateway)
        (void)gateway_runtime::stop_gateway_runtime_supervisor(*state.gateway);
    app.runtime().shutdown();
}

} // namespace app_run
