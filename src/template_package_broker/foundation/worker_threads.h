// How many threads a package's own workers (the archive's deflation, the extraction's writes) start, and the
// group of threads a package walk shares its files out to.
#pragma once

#include "support/worker_group.h"

namespace template_package_broker::foundation {

// Processors this process may run on, at least 1 and at most 8.
[[nodiscard]] unsigned package_worker_threads();

// NB: The threads of a walk over one tree's folders: past four, the file system's own locks leave little to gain.
inline constexpr unsigned MOST_TREE_WALK_THREADS = 4;

// NB: Each folder of a walk that waits for a thread holds its descriptors open: past this many waiting, the thread
// that lists a folder walks the one it found itself.
inline constexpr std::size_t MOST_WAITING_FOLDERS = 64;

// A group of up to `most_threads` threads, each running under the calling thread's cancellation token (when it
// has one), so execution_cancel::check() in a task answers what it would on the calling thread.
[[nodiscard]] worker_group::WorkerGroup package_worker_group(
    unsigned most_threads, std::size_t most_waiting = worker_group::WorkerGroup::UNBOUNDED);

} // namespace template_package_broker::foundation
