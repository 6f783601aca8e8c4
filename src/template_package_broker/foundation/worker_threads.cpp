#include "template_package_broker/foundation/worker_threads.h"

#include "template_package_broker/foundation/execution_cancel.h"

#include <algorithm>

namespace template_package_broker::foundation {

unsigned package_worker_threads() { return std::clamp(worker_group::usable_processors(), 1u, 8u); }

worker_group::WorkerGroup package_worker_group(unsigned most_threads, std::size_t most_waiting)
{
    auto token = execution_cancel::current();
    if (!token)
        return worker_group::WorkerGroup(most_threads, {}, most_waiting);
    return worker_group::WorkerGroup(most_threads, [token = std::move(*token)](std::function<void()> const& run) {
        execution_cancel::detail::InstalledToken const installed(token);
        run();
    }, most_waiting);
}

worker_group::WorkerGroup tree_walk_group()
{
    constexpr unsigned MOST_THREADS = 4;
    constexpr std::size_t MOST_WAITING_FOLDERS = 64;
    return package_worker_group(std::min(package_worker_threads(), MOST_THREADS), MOST_WAITING_FOLDERS);
}

} // namespace template_package_broker::foundation
