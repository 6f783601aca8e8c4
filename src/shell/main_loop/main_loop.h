// Hands work to the thread that iterates the default GLib main context: the GTK main loop, where every window,
// overlay and notification call must run. Any thread may call.
#pragma once

#include <functional>

namespace main_loop {

using Task = std::move_only_function<void()>;

// Runs the task on the main loop soon after, never inside this call (an idle source of default priority, never
// a g_main_context_invoke, which would run the task on the caller whenever it can take the context). The task
// is freed whether it runs or the loop is gone for good; an exception it throws ends with it.
void post(Task task);

// Runs the work on the main loop and returns once it has run, or was dropped with the loop: at once when the
// caller is the loop's thread. The wait is declared to the task pool.
// NB: Waits for as long as the loop takes to get to it; the loop must be running.
void run_and_wait(Task work);

} // namespace main_loop
