#include "runtime/runtime.h"

#include "runtime/run_blocking.h"
#include "runtime/runtime_test_events.h"
#include "runtime/task_pool.h"
#include "runtime/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

using namespace runtime_test;
using runtime::Runtime;
using runtime::RuntimeOptions;

TEST(Runtime, ATimerCanHandItsWorkToTheTaskPool)
{
    auto rt = Runtime::create(RuntimeOptions{.task_threads = 1});
    EventCounter ran;
    std::atomic<bool> on_pool{false};
    (void)rt->timers().schedule_after(1ms, [&] {
        rt->spawn([&] {
            on_pool = runtime::TaskPool::current() != nullptr;
            ran.add();
        });
    });
    ASSERT_TRUE(ran.wait_for_count(1));
    EXPECT_TRUE(on_pool);
}

TEST(RunBlocking, RunsTheWorkOnTheBlockingPoolAndHandsBackItsResult)
{
    auto rt = Runtime::create(RuntimeOptions{.task_threads = 1, .blocking_threads = 2});
    auto caller = std::this_thread::get_id();
    auto worker = runtime::run_blocking(*rt, [] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);

    EXPECT_EQ(runtime::run_blocking(*rt, [] { return 6 * 7; }), 42);
    EXPECT_THROW(runtime::run_blocking(*rt, []() -> int { throw std::runtime_error("disk full"); }),
                 std::runtime_error);
}

TEST(RunBlocking, ATaskWaitingForBlockingWorkDoesNotStarveTheTaskPool)
{
    auto rt = Runtime::create(RuntimeOptions{.task_threads = 1, .blocking_threads = 2});
    Gate second_task_ran;
    std::atomic<bool> saw_second_task{false};
    EventCounter finished;
    rt->spawn([&] {
        // The only core worker waits here; the task spawned next must still get a worker.
        saw_second_task = runtime::run_blocking(*rt, [&] { return second_task_ran.wait_open(); });
        finished.add();
    });
    rt->spawn([&] { second_task_ran.open(); });
    ASSERT_TRUE(finished.wait_for_count(1));
    EXPECT_TRUE(saw_second_task);
}

TEST(RunBlocking, AfterShutdownTheWorkRunsOnTheCallingThread)
{
    auto rt = Runtime::create();
    rt->shutdown();
    auto caller = std::this_thread::get_id();
    EXPECT_EQ(runtime::run_blocking(*rt, [] { return std::this_thread::get_id(); }), caller);
}

} // namespace
