// SIGTERM as the Quit of a run that has no tray: the run ends at once, whatever is in flight, as the desktop's Quit
// ends it, while the end of input still means that no more requests come and every answer is awaited.
#pragma once

#include <functional>

namespace kelvo_invoke {

// From now on a SIGTERM calls `quit` once, on a thread of the process's own (none when it cannot start: the signal
// then ends the run as it would without this).
void quit_on_sigterm(std::function<void()> quit);

} // namespace kelvo_invoke
