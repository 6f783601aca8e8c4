// kelvo-invoke: the headless driver of the real command dispatcher, for tests and scripting.
//   printf '{"cmd":"ping"}\n' | kelvo-invoke   ->   {"id":1,"ok":"pong"}
// With --gtk the same lines drive the desktop application in its window shell (needs $DISPLAY).
// KELVO_INVOKE_WAIT_SCALE (a number in (0, 1]) shortens the commands' fixed waits, so tests can see a 60 s
// time-out in a fraction of that; the desktop application itself never reads it.
// KELVO_INVOKE_DIALOG_ANSWERS names a file that answers the file dialogs the commands show, one line per dialog
// in order: a path, "cancel" or "not-local". Unset, or once its lines are used up, a dialog closes unanswered.
// SIGTERM is the tray's Quit: the run ends at once with code 0, whatever is in flight (end of input instead waits
// for every answer); one that comes while the run still starts ends it with code 0 as soon as it can.
// KELVO_INVOKE_WRITE_STEPS_UNDER and its companions kill the process at a chosen file write (write_step_kill.h).
#include "app/run/headless_driver.h"
#include "app/run/wait_scale_environment.h"
#include "gtk_driver.h"
#include "quit_signal.h"
#include "write_step_kill.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>

// 1 unless the variable holds a number in (0, 1]; anything else is reported and ignored.
static double invoke_wait_scale()
{
    auto const scale = app_run::wait_scale_from_environment("KELVO_INVOKE_WAIT_SCALE");
    if (scale)
        return *scale;
    std::cerr << "kelvo-invoke: " << scale.error() << '\n';
    return 1.0;
}

static std::optional<std::filesystem::path> dialog_answers_from_environment()
{
    char const* path = std::getenv("KELVO_INVOKE_DIALOG_ANSWERS");
    if (!path || !*path)
        return std::nullopt;
    return std::filesystem::path(path);
}

int main(int argc, char** argv)
{
    // NB: First, before anything can start a thread: a SIGTERM from here on is the run's Quit.
    kelvo_invoke::note_sigterm_from_start();
    std::ios::sync_with_stdio(false);
    // NB: Standard error tied to the answer stream flushes it before each diagnostic, from whichever thread writes
    // one and without the answer lock: answers came out twice, or two on one line.
    std::cerr.tie(nullptr);
    kelvo_invoke::count_write_steps_from_environment();
    if (argc == 2 && std::string_view(argv[1]) == "--gtk")
        return kelvo_invoke::run_gtk(std::cin, std::cout);
    if (argc > 1) {
        std::cerr << "usage: kelvo-invoke [--gtk] < requests\n";
        return 2;
    }
    return app_run::run_headless(std::cin, std::cout, invoke_wait_scale(), dialog_answers_from_environment(),
                                 [](std::function<void()> quit) { kelvo_invoke::quit_on_sigterm(std::move(quit)); });
}
