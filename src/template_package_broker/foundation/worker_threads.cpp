#include "template_package_broker/foundation/worker_threads.h"

#include <algorithm>
#include <sched.h>
#include <thread>

namespace template_package_broker::foundation {

unsigned package_worker_threads()
{
    // NB: hardware_concurrency counts every processor of the machine; a process pinned to a few runs on those.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int const usable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                              : static_cast<int>(std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp(usable, 1, 8));
}

} // namespace template_package_broker::foundation
