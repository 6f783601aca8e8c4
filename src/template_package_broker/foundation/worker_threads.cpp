/*
 * Builds the thread groups for package work and removes trees on one of them. Both group makers
 * take the cancellation token from the thread that calls them, so a group has to be made on the
 * thread whose cancellation it should follow. Removal by path first holds the parent folder, then
 * continues as the removal by name.
 */
#include "template_package_broker/foundation/worker_threads.h"

#include "file_system/file_system.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/held_paths.h"

#include <algorithm>
#include <cerrno>

namespace template_package_broker::foundation {

// A reported 0 becomes 1, and 12 becomes 8.
unsigned package_worker_threads() { return std::clamp(worker_group::usable_processors(), 1u, 8u); }

// The frame that puts the calling thread's cancellation token (when it has one) on every thread of a group.
static worker_group::WorkerGroup::ThreadFrame cancellation_frame()
{
    auto token = execution_cancel::current();
    if (!token)
        return {};
    // The frame owns its token, and `installed` stays in scope until run() returns, so the whole
    // run is covered.
    return [token = std::move(*token)](std::function<void()> const& run) {
        execution_cancel::detail::InstalledToken const installed(token);
        run();
    };
}

worker_group::WorkerGroup package_worker_group(unsigned most_threads)
{
    return worker_group::WorkerGroup(most_threads, cancellation_frame());
}

worker_group::WorkerGroup tree_walk_group() { return worker_group::folder_walk_group(cancellation_frame()); }

std::expected<void, SystemError> remove_tree(std::filesystem::path const& path)
{
    auto entry = hold_parent(path);
    if (!entry)
        return entry.error().error_number == ENOENT ? std::expected<void, SystemError> {} : std::unexpected(entry.error());
    return remove_tree(entry->parent, entry->name);
}

std::expected<void, SystemError> remove_tree(file_system::HeldFolder const& folder, std::string const& name)
{
    auto threads = tree_walk_group();
    return file_system::remove_tree_at(folder.fd(), name, folder.path_of(name), threads);
}

} // namespace template_package_broker::foundation
