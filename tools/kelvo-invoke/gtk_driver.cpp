/*
 * Runs the application's event loop on the calling thread while a second thread reads the
 * requests. The Ready event starts that reader, which posts each invocation back to the main
 * thread for the backend; events leave through the same RequestLines object. When the loop
 * returns, the shutdown order matters: finish the application, settle the reader, close logging,
 * join the process threads, and only then release the backend.
 */
#include "gtk_driver.h"
#include "quit_signal.h"

#include "core/context/app_context.h"
#include "core/context/embedded_assets.h"
#include "app/run/desktop_app.h"
#include "app/run/exit_path.h"
#include "app/run/request_lines.h"
#include "app/run/subsystem_hooks.h"
#include "logging/log_batch_writer.h"
#include "shell/gtk/gtk_app.h"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace kelvo_invoke {

int run_gtk(std::istream& input, std::ostream& output)
{
    // Declared before the application, as `state` is, because the event tap and the reader hold
    // references to it and locals are destroyed in reverse order.
    app_run::RequestLines lines(output);
    subsystem_hooks::check_update_lock_at_startup();
    auto context = app_context::build_app_context(app_context::AssetProvider::embedded());
    if (!context) {
        std::cerr << "kelvo-invoke: the application context could not be built: " << context.error() << '\n';
        return 1;
    }
    app_run::DesktopState state;
    // NB: Tests start several of these at once; each is its own instance.
    auto assembly = app_run::assemble_desktop_app(state, app_run::DesktopOptions{.single_instance = false}).take();
    auto built = shell_gtk::GtkApp::build(
        std::move(assembly), std::move(*context),
        shell_gtk::GtkAppOptions{.event_tap = [&lines](std::string_view event, OrderedJson const& payload) {
            lines.write_event(event, payload);
        }});
    if (!built) {
        std::cerr << "kelvo-invoke: the application could not be built: " << built.error() << '\n';
        return 1;
    }
    shell_gtk::GtkApp& app = **built;
    // The callback runs on the signal-watching thread, so it only posts the quit to the main
    // thread.
    quit_on_sigterm([&app, &state] {
        app.run_on_main_thread([&state](shell::AppHandle& handle) {
            exit_path::quit_application(&state.exit_flag, [&handle](int code) { handle.request_exit(code); });
        });
    });

    std::atomic<bool> input_done = false;
    std::thread reader;
    auto ran = app.run([&](shell::AppHandle& handle, shell::RunEvent& event) {
        app_run::handle_run_event(handle, state, event);
        // joinable() is true once the reader has been started, so a second Ready event cannot
        // start another.
        if (event.kind() != shell::RunEventKind::Ready || reader.joinable())
            return;
        reader = std::thread([&] {
            lines.read_all(input, [&](Invocation&& invocation) {
                app.run_on_main_thread([&state, invocation = std::move(invocation)](shell::AppHandle&) mutable {
                    if (state.backend)
                        state.backend->invoke(std::move(invocation));
                });
            });
            // Set before the exit request: the loop may return at once, and the main thread then
            // reads this flag to choose between joining the reader and leaving without it.
            input_done = true;
            app.request_exit(0);
        });
    });
    app_run::finish_desktop_app(app, state);
    if (reader.joinable() && !input_done) {
        // The application ended before its input did; the reader still waits on standard input.
        std::cerr << "kelvo-invoke: the application ended before its input\n";
        // _Exit flushes no streams and runs no destructors, so the answers must go out here. A
        // normal return would destroy a joinable std::thread, which terminates the process, and a
        // join could wait on the input for ever.
        output.flush();
        std::_Exit(ran ? *ran : 1);
    }
    if (reader.joinable())
        reader.join();
    logging::shutdown_logging();
    output.flush();
    // NB: Before the backend goes: an update worker still refers to the application and its states.
    exit_path::join_process_threads(ran ? *ran : 1);
    state.backend.reset();
    if (!ran) {
        std::cerr << "kelvo-invoke: error while running the application: " << ran.error() << '\n';
        return 1;
    }
    return *ran;
}

} // namespace kelvo_invoke
