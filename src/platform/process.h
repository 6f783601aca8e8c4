// Ending a process together with everything it started. Stands in for a forced kill of a whole process tree.
// Blocking (it scans the process table); any thread.
#pragma once

#include "support/system_error.h"

#include <cstdint>
#include <expected>

namespace platform_process {

// Sends SIGKILL to the process, to every descendant (found through the parent links of the process table), and
// to the process group of `pid` when `pid` leads one. The tree is stopped before it is scanned, so nothing it forks
// meanwhile escapes. Refuses pids that would hit init, every process or a whole group (anything <= 1) and our own
// process; our own process and our own group are spared even when they sit inside the tree.
// NB: A killed child of ours stays a zombie until its parent waits for it.
[[nodiscard]] std::expected<void, SystemError> kill_process_tree(std::int32_t pid);

} // namespace platform_process
