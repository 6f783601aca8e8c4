// Runs window work on the GTK event-loop thread and waits for it. Private to the overlay.
#pragma once

#include <functional>

namespace cua_overlay {

// Runs `work` on the thread that iterates the default main context: at once when that is the caller,
// otherwise as an idle task there, returning when it has run. The wait is declared to the task pool.
// NB: Waits for as long as the event loop takes to get to it; the loop must be running.
void run_on_event_loop(std::move_only_function<void()> work);

} // namespace cua_overlay
