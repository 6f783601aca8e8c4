// Ends a process tree and reports the outcome on standard error, for the exit path and for stopping a process
// on request. Blocking; any thread.
#pragma once

#include <cstdint>

namespace platform_process {

// Prints "Killed PID {pid}" when the tree was killed and "Failed to kill PID {pid}: {error}" otherwise.
// Nothing is returned and nothing is logged.
void kill_pid(std::uint32_t pid);

} // namespace platform_process
