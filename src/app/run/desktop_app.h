// The desktop program's start-up pieces that main puts in order: the housekeeping, the assembly of the window
// shell (initialization script, page-load hook, navigation guard, plugins, single instance, setup
// hook, command handler) and the run-event handler. Everything here runs on the main thread.
#pragma once

#include "app/run/backend.h"
#include "app/run/exit_path.h"
#include "app/run/navigation_guard.h"
#include "app/run/page_load_hook.h"
#include "app/run/shortcut_routing.h"
#include "gateway/runtime/gateway_app.h"
#include "shell/app_builder.h"
#include "shell/tray/main_window_control.h"
#include "shell/tray/tray_state.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app_run {

struct DesktopOptions {
    std::chrono::milliseconds renderer_ready_timeout = renderer_diagnostics::RENDERER_READY_TIMEOUT;
    bool single_instance = true;
    // How the navigation guard opens addresses; xdg-open when empty.
    navigation_guard::ExternalOpener external_opener {};
    // Shortens the commands' fixed waits (see SharedStates::wait_limit); only test runs change it.
    double wait_scale = 1.0;
};

// What the running application shares with its hooks. Outlives the shell's event loop: created before the
// application is assembled and released only after finish_desktop_app.
struct DesktopState {
    // The shared states and the dispatcher; made by the setup hook.
    std::unique_ptr<Backend> backend {};
    AppExitFlag exit_flag {};
    std::optional<gateway_runtime::GatewayApp> gateway {};
    // The main window as the tray sees it, and the tray; made by the setup hook, the tray dropped at exit.
    std::unique_ptr<windows_tray::MainWindowControl> main_window {};
    std::unique_ptr<windows_tray::TrayState> tray {};
    // Hides the main window to the tray, once there is a tray. Without one a close of the main window goes
    // through and the application ends with it.
    std::function<void(shell::AppHandle&)> hide_main_window {};
    // What Escape asks of screen capture; empty until screen capture exists.
    shortcut_routing::CaptureHooks capture_hooks {};
};

[[nodiscard]] shell::AppBuilder assemble_desktop_app(DesktopState& state, DesktopOptions options = {});

// Runs once when the event loop starts, after the main window exists, with the commands' wait scale of the
// options. An error ends start-up.
[[nodiscard]] std::expected<void, std::string> run_setup_hook(shell::AppHandle& app, DesktopState& state,
                                                              double wait_scale);

// The exit event and close requests; every other event is ignored.
void handle_run_event(shell::AppHandle& app, DesktopState& state, shell::RunEvent& event);

// A later launch of the program: the main window is shown, restored and focused, and the tray's toggle
// follows. Failures are ignored.
void bring_main_window_forward(shell::AppHandle& app, DesktopState& state);

// After the event loop: stops the Gateway supervisor, then the runtime, so no task outlives what it reaches.
void finish_desktop_app(shell::AppHandle& app, DesktopState& state);

// The housekeeping between the context and the assembly, in order: the interface build announcement, the
// retired cache, the update lock, and RENDERER_READY cleared.
void run_startup_housekeeping(std::string_view frontend_build_nonce);

} // namespace app_run
