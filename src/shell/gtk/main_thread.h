// Hands work to the GTK main thread. Private to the GTK shell. Any thread may call.
#pragma once

#include <functional>

namespace shell_gtk {

using MainTask = std::move_only_function<void()>;

// Runs the task on the main loop soon after, never inside this call (main_loop::post); a failure it throws is
// written to standard error. The task is freed whether it runs or the loop is gone for good.
void run_on_main(MainTask task);

} // namespace shell_gtk
