// The execution lane across a runtime's shutdown: executions the runtime drops unrun give their places back, so the
// lane, which every runtime of the process shares, is not left full for the next one.
#include "template_package_broker/execution/execution_lane.h"

#include "runtime/runtime.h"

#include "../support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>

namespace execution_lane_test {

namespace execution = template_package_broker::execution;
using namespace std::chrono_literals;

constexpr auto LONG_DEADLINE = 20s; // only ever reached when the code under test is broken

TEST(ExecutionLane, ExecutionsARuntimeDropsAtShutdownGiveTheirPlacesBack)
{
    auto const before = execution::execution_lane_counts();
    constexpr std::size_t RUNNING = 2;  // the task pool's workers; the rest of the share is queued in the pool
    constexpr std::size_t IN_LINE = 5;  // beyond the share: these wait in the lane's line
    std::atomic<std::size_t> started = 0;
    std::atomic<bool> stopping = false;
    {
        auto runtime = runtime::Runtime::create({ .task_threads = RUNNING });
        for (std::size_t at = 0; at < execution::EXECUTION_SHARE + IN_LINE; ++at) {
            execution::run_in_execution_lane(*runtime, [&started, &stopping] {
                ++started;
                // The first executions hold the pool's workers until the shutdown has dropped the queued ones
                // and the line has moved on through them.
                (void)test_support::wait_until(
                    [&] { return stopping && execution::execution_lane_counts().waiting == 0; }, LONG_DEADLINE);
            });
        }
        ASSERT_TRUE(test_support::wait_until([&] { return started == RUNNING; }));
        EXPECT_EQ(execution::execution_lane_counts().waiting, before.waiting + IN_LINE);
        stopping = true;
        runtime->shutdown();
        EXPECT_EQ(started, RUNNING) << "a dropped execution ran";
    }
    auto const after = execution::execution_lane_counts();
    EXPECT_EQ(after.running, before.running) << "places held by dropped executions";
    EXPECT_EQ(after.waiting, before.waiting);

    // A runtime already shut down refuses the execution at once, and its place comes back too.
    auto stopped = runtime::Runtime::create({ .task_threads = 1 });
    stopped->shutdown();
    bool ran = false;
    execution::run_in_execution_lane(*stopped, [&ran] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(execution::execution_lane_counts().running, before.running);
}

} // namespace execution_lane_test
