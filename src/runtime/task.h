// The unit of work the runtime's pools run.
#pragma once

#include <functional>

namespace runtime {

using Task = std::move_only_function<void()>;

// What a queued task does when the runtime shuts down before it ran.
enum class OnShutdown {
    Skip,  // dropped (fetches, refreshes)
    Block, // shutdown waits for it (log flushes, atomic writes)
};

} // namespace runtime
