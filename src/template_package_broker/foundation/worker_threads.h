// How many threads a package's own workers (the archive's deflation, the extraction's writes) start, and the
// group of threads a package walk (a removal among them) shares its files out to.
#pragma once

#include "file_system/held_folder.h"
#include "support/system_error.h"
#include "support/worker_group.h"

#include <expected>
#include <filesystem>
#include <string>

namespace template_package_broker::foundation {

// Processors this process may run on, at least 1 and at most 8.
[[nodiscard]] unsigned package_worker_threads();

// A group of up to `most_threads` threads, each running under the calling thread's cancellation token (when it
// has one), so execution_cancel::check() in a task answers what it would on the calling thread.
[[nodiscard]] worker_group::WorkerGroup package_worker_group(unsigned most_threads);

// worker_group::folder_walk_group, its threads under the calling thread's cancellation token as above.
[[nodiscard]] worker_group::WorkerGroup tree_walk_group();

// Removes the entry at `path`, and everything in it for a real folder, on a tree_walk_group of its own, relative
// to its parent held as hold_parent holds it: a link on the way removes nothing, a link at the end is removed as
// the link. A missing entry, or a missing folder on the way, is success.
[[nodiscard]] std::expected<void, SystemError> remove_tree(std::filesystem::path const& path);
// The same for the entry `name` of a folder the caller holds: a link there is removed as the link, and nothing
// above the folder is walked again.
[[nodiscard]] std::expected<void, SystemError> remove_tree(file_system::HeldFolder const& folder, std::string const& name);

} // namespace template_package_broker::foundation
