// kelvo: the desktop application. Start-up in order: the generated context on its own thread, the toast
// activation mode, the housekeeping, the assembly of the window shell, then its event loop on this thread; the
// process ends with the exit code of the application's exit.
#include "core/context/app_context.h"
#include "core/context/embedded_assets.h"
#include "app/run/context_thread.h"
#include "app/run/desktop_app.h"
#include "app/run/exit_path.h"
#include "app/run/subsystem_hooks.h"
#include "app/run/wait_scale_environment.h"
#include "logging/app_home.h"
#include "logging/log_batch_writer.h"
#include "logging/stderr_line.h"
#include "shell/gtk/gtk_app.h"
#include "shell/window_place.h"
#include "support/str_cat.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    auto context = app_run::build_context_on_thread(
        [] { return app_context::build_app_context(app_context::AssetProvider::embedded()); });
    if (!context)
        return app_run::report_context_failure(context.error());
    if (subsystem_hooks::run_activation_only_if_requested(args, context->config.identifier))
        return 0;
    app_run::run_startup_housekeeping(app_context::FRONTEND_BUILD_NONCE);

    // KELVO_TEST_WAIT_SCALE lets a window test see a Gateway that never answers without waiting out the commands'
    // fixed waits; the product runs with 1.
    app_run::DesktopOptions desktop;
    if (auto scale = app_run::wait_scale_from_environment("KELVO_TEST_WAIT_SCALE"); scale)
        desktop.wait_scale = *scale;
    else
        logging::write_stderr_line(str_cat("kelvo: ", scale.error()));
    app_run::DesktopState state;
    auto assembly = app_run::assemble_desktop_app(state, std::move(desktop)).take();
    auto const home = logging::app_home_dir();
    shell_gtk::GtkAppOptions options { .args = args };
    if (home)
        options.main_window_place_file = *home / shell::WINDOW_PLACE_FILE_NAME;
    auto app = shell_gtk::GtkApp::build(std::move(assembly), std::move(*context), std::move(options));
    if (!app) {
        logging::write_stderr_line(str_cat("kelvo: the application could not be built: ", app.error()));
        return 1;
    }
    auto ran = (*app)->run([&state](shell::AppHandle& handle, shell::RunEvent& event) {
        app_run::handle_run_event(handle, state, event);
    });
    app_run::finish_desktop_app(**app, state);
    logging::shutdown_logging();
    // NB: Before the backend goes: an update worker still refers to the application and its states.
    exit_path::join_process_threads(ran ? *ran : 1);
    // The backend's dispatcher refers to the application, so it goes first.
    state.backend.reset();
    if (!ran) {
        logging::write_stderr_line(str_cat("kelvo: error while running the application: ", ran.error()));
        return 1;
    }
    return *ran;
}
