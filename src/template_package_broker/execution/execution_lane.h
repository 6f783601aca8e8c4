// How many Gateway execution requests run at once: up to EXECUTION_SHARE, each on a task-pool worker; the rest wait
// in arrival order as queued work that holds no thread, and each one that ends starts the next. So a burst of
// waiting executions never takes the threads the other commands (a template save, a ping) need. Thread-safe.
#pragma once

#include "runtime/task.h"

#include <cstddef>

namespace runtime {
class Runtime;
}

namespace template_package_broker::execution {

// NB: Executions mostly wait for the Gateway's answers inside a BlockingScope, each holding a task-pool worker; 128
// of them leave most of the pool's 512 to the commands, while the Gateway still gets far more at once than the
// blocking pool's 64 file workers.
inline constexpr std::size_t EXECUTION_SHARE = 128;

// Runs `execution` on the runtime's task pool now, or once an earlier one has ended. An execution the runtime drops
// unrun at its shutdown ends its turn as one that ran.
void run_in_execution_lane(runtime::Runtime& runtime, runtime::Task execution);

// Executions running and waiting, for tests.
struct ExecutionLaneCounts {
    std::size_t running = 0;
    std::size_t waiting = 0;
};
[[nodiscard]] ExecutionLaneCounts execution_lane_counts();

} // namespace template_package_broker::execution
