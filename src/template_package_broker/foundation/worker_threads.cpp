#include "template_package_broker/foundation/worker_threads.h"

#include "support/worker_group.h"

#include <algorithm>

namespace template_package_broker::foundation {

unsigned package_worker_threads() { return std::clamp(worker_group::usable_processors(), 1u, 8u); }

} // namespace template_package_broker::foundation
