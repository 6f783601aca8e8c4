// How the application ends. The tray's Quit item sets AppExitFlag and asks the shell to exit with code 0; the
// shell's exit event then shuts the task notifications down and kills the Gateway's process tree. While the
// flag is false a close of the main window only hides it to the tray.
// All functions run on the event-loop thread; the exit cleanup blocks it until the kill has finished.
#pragma once

#include "support/poisonable_mutex.h"

#include <chrono>
#include <functional>

namespace gateway_runtime {
class GatewayRuntimeState;
}

// Shared state: set once by Quit, never reset. Whoever reads or writes it holds the lock only for that.
class AppExitFlag {
public:
    PoisonableMutex<bool>& exiting() { return m_exiting; }

private:
    PoisonableMutex<bool> m_exiting{false};
};

namespace exit_path {

// The Quit item: sets the flag (a missing flag or a poisoned lock leaves it as it is), then asks the shell to
// exit with code 0, which happens in every case.
void quit_application(AppExitFlag* flag, std::function<void(int exit_code)> const& request_exit);

// The close rule for the main window: the close goes through only when the flag is registered, readable and
// true; otherwise the shell hides the window instead.
[[nodiscard]] bool main_window_close_allowed(AppExitFlag* flag);

// The first step of every end of the program, at the exit request and before anything waits for anything: raises
// the one stop that ends the transfers, waits and prompts in flight, so the waits for the tasks and threads that
// follow are short. The single-instance claim and the window go with the process, moments later.
void raise_stop();

// The application's exit event: shuts the notifications down (an empty hook does nothing), takes the Gateway
// child's process id out of the state (a missing state means no kill) and, when there was one, reports it on
// standard error and in the log and kills that process tree. Returns when the kill has finished.
void run_exit_cleanup(gateway_runtime::GatewayRuntimeState* gateway, std::function<void()> const& shutdown_notifications);

// The last step of an orderly end, after the runtime and the logging have shut down: asks the process's own
// threads (update workers, reapers, the log writer) to stop and joins them, so none is inside a library while the
// exit handlers tear it down. When one is still running after `limit`, the process ends here with `exit_code`
// and without the exit handlers; standard output and error are flushed first.
void join_process_threads(int exit_code, std::chrono::milliseconds limit = std::chrono::seconds(3));

} // namespace exit_path
