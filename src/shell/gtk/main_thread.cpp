#include "shell/gtk/main_thread.h"

#include "logging/stderr_line.h"
#include "support/str_cat.h"

#include <glib.h>

#include <exception>

namespace shell_gtk {

static gboolean run_task(gpointer data)
{
    auto* task = static_cast<MainTask*>(data);
    try {
        (*task)();
    } catch (std::exception const& error) {
        logging::write_stderr_line(str_cat("[desktop-webview] main-thread task failed: ", error.what()));
    } catch (...) {
        logging::write_stderr_line("[desktop-webview] main-thread task failed");
    }
    return G_SOURCE_REMOVE;
}

static void free_task(gpointer data)
{
    delete static_cast<MainTask*>(data);
}

void run_on_main(MainTask task)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new MainTask(std::move(task)), free_task);
}

} // namespace shell_gtk
