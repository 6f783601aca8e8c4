// How many threads a package's own workers (the archive's deflation, the extraction's writes) start.
#pragma once

namespace template_package_broker::foundation {

// Processors this process may run on, at least 1 and at most 8.
[[nodiscard]] unsigned package_worker_threads();

} // namespace template_package_broker::foundation
