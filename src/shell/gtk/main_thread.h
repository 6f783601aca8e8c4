// Hands work to the GTK main thread. Private to the GTK shell. Any thread may call.
#pragma once

#include <functional>

namespace shell_gtk {

using MainTask = std::move_only_function<void()>;

// Runs the task on the default main context soon after, never inside this call. The task is freed whether it
// runs or the loop is gone for good.
void run_on_main(MainTask task);

} // namespace shell_gtk
