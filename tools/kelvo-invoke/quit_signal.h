// SIGTERM as the Quit of a run that has no tray: the run ends at once, whatever is in flight, as the desktop's Quit
// ends it, while the end of input still means that no more requests come and every answer is awaited.
#pragma once

#include <functional>

namespace kelvo_invoke {

// The first call in main, before any thread starts: from here on a SIGTERM is noted for quit_on_sigterm and never
// taken by the default action, whichever thread it reaches, however early it comes; one the launcher left
// blocked, and so pending since before the start, is taken too.
void note_sigterm_from_start();

// From now on, and at once for a SIGTERM noted before, `quit` is called once on a thread of the process's own.
// When no such thread can start, the signal ends the run as it would without any of this.
void quit_on_sigterm(std::function<void()> quit);

} // namespace kelvo_invoke
