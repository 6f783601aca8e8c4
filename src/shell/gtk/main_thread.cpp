/*
 * Catches whatever a task throws at the edge of the posted callback, so that no exception unwinds
 * into the main loop and one failed task does not stop later ones.
 */
#include "shell/gtk/main_thread.h"

#include "logging/stderr_line.h"
#include "shell/main_loop/main_loop.h"
#include "support/str_cat.h"

#include <exception>

namespace shell_gtk {

void run_on_main(MainTask task)
{
    main_loop::post([task = std::move(task)]() mutable {
        try {
            task();
        } catch (std::exception const& error) {
            logging::write_stderr_line(str_cat("[desktop-webview] main-thread task failed: ", error.what()));
        } catch (...) {
            logging::write_stderr_line("[desktop-webview] main-thread task failed");
        }
    });
}

} // namespace shell_gtk
