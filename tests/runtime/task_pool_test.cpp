#include "runtime/task_pool.h"

#include "runtime/blocking_scope.h"
#include "runtime/reply_slot.h"
#include "runtime/runtime_test_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace runtime_test;
using runtime::OnShutdown;
using runtime::TaskPool;
using runtime::TaskPoolOptions;

TEST(TaskPool, GrowsWhenEveryCoreWorkerWaitsSoTheTaskThatAnswersThemStillRuns)
{
    TaskPool pool(TaskPoolOptions{.core_threads = 4, .max_threads = 16, .kept_threads = 4});
    std::vector<runtime::ReplySender<int>> senders;
    std::atomic<int> answered{0};
    EventCounter finished;
    for (int i = 0; i < 4; ++i) {
        auto [sender, receiver] = runtime::make_reply_slot<int>();
        senders.push_back(std::move(sender));
        ASSERT_TRUE(pool.post([&, i, receiver = std::move(receiver)]() mutable {
            auto reply = receiver.wait_for(DEADLINE);
            if (reply && *reply == i)
                ++answered;
            finished.add();
        }));
    }
    // The fifth task answers the four that occupy every core worker.
    ASSERT_TRUE(pool.post([senders = std::move(senders)]() mutable {
        for (int i = 0; i < 4; ++i)
            senders[i].send(i);
    }));

    ASSERT_TRUE(finished.wait_for_count(4));
    EXPECT_EQ(answered.load(), 4);
    EXPECT_GT(pool.thread_count(), 4u);
}

TEST(TaskPool, BusyWorkersOutsideABlockingScopeDoNotMakeThePoolGrow)
{
    TaskPool pool(TaskPoolOptions{.core_threads = 1, .max_threads = 8, .kept_threads = 1});
    Gate release;
    EventCounter ran;
    ASSERT_TRUE(pool.post([&] {
        (void)release.wait_open();
        ran.add();
    }));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(pool.post([&] { ran.add(); }));

    EXPECT_EQ(pool.thread_count(), 1u);
    release.open();
    ASSERT_TRUE(ran.wait_for_count(11));
}

TEST(TaskPool, NeverStartsMoreWorkersThanItsCeiling)
{
    TaskPool pool(TaskPoolOptions{.core_threads = 1, .max_threads = 2, .kept_threads = 1});
    auto first = runtime::make_reply_slot<int>();
    auto second = runtime::make_reply_slot<int>();
    EventCounter finished;
    std::atomic<int> answered{0};
    ASSERT_TRUE(pool.post([&, receiver = std::move(first.receiver)]() mutable {
        if (receiver.wait_for(DEADLINE))
            ++answered;
        finished.add();
    }));
    ASSERT_TRUE(pool.post([&, receiver = std::move(second.receiver)]() mutable {
        if (receiver.wait_for(DEADLINE))
            ++answered;
        finished.add();
    }));
    // The first waiter made room for the second; now both wait and the ceiling is reached, so this task runs
    // only once the first waiter is answered.
    ASSERT_TRUE(eventually([&] { return pool.thread_count() == 2; }));
    ASSERT_TRUE(pool.post([&, sender = std::move(second.sender)]() mutable {
        sender.send(2);
        finished.add();
    }));

    first.sender.send(1);
    ASSERT_TRUE(finished.wait_for_count(3));
    EXPECT_EQ(answered.load(), 2);
    EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(TaskPool, ExtraWorkersExitAfterTheKeepAliveAndThePoolStillWorks)
{
    TaskPool pool(
        TaskPoolOptions{.core_threads = 1, .max_threads = 4, .kept_threads = 1, .idle_keep_alive = 20ms});
    auto [sender, receiver] = runtime::make_reply_slot<int>();
    EventCounter finished;
    ASSERT_TRUE(pool.post([&, receiver = std::move(receiver)]() mutable {
        (void)receiver.wait_for(DEADLINE);
        finished.add();
    }));
    ASSERT_TRUE(pool.post([&, sender = std::move(sender)]() mutable {
        sender.send(1);
        finished.add();
    }));
    ASSERT_TRUE(finished.wait_for_count(2));

    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 1; }));
    ASSERT_TRUE(pool.post([&] { finished.add(); }));
    EXPECT_TRUE(finished.wait_for_count(3));
}

TEST(TaskPool, NestedBlockingScopesCountTheWorkerOnce)
{
    TaskPool pool(TaskPoolOptions{.core_threads = 1, .max_threads = 8, .kept_threads = 1});
    Gate answered;
    std::atomic<bool> saw_answer{false};
    EventCounter finished;
    ASSERT_TRUE(pool.post([&] {
        runtime::BlockingScope outer;
        runtime::BlockingScope inner;
        // Counted twice, this worker would look like less than none running and the pool would not grow.
        (void)pool.post([&] { answered.open(); });
        saw_answer = answered.wait_open();
        finished.add();
    }));
    ASSERT_TRUE(finished.wait_for_count(1));
    EXPECT_TRUE(saw_answer);
}

TEST(TaskPool, ShutdownRunsQueuedBlockTasksAndDropsSkipTasks)
{
    TaskPool pool(TaskPoolOptions{.core_threads = 1, .max_threads = 1, .kept_threads = 1});
    Gate release;
    std::atomic<bool> running_finished{false};
    std::atomic<bool> block_ran{false};
    std::atomic<bool> skip_ran{false};
    EventCounter skip_dropped;
    EventCounter started;
    ASSERT_TRUE(pool.post([&] {
        started.add();
        (void)release.wait_open();
        running_finished = true;
    }));
    ASSERT_TRUE(started.wait_for_count(1));
    ASSERT_TRUE(pool.post([&] { block_ran = true; }, OnShutdown::Block));
    ASSERT_TRUE(pool.post([&, signal = DropSignal(skip_dropped)] { skip_ran = true; }, OnShutdown::Skip));

    std::thread stopper([&] { pool.shutdown(); });
    // Shutdown drops the Skip task as soon as it begins; only then may the running task finish.
    bool dropped_at_start = skip_dropped.wait_for_count(1);
    release.open();
    stopper.join();
    ASSERT_TRUE(dropped_at_start);

    EXPECT_TRUE(running_finished);
    EXPECT_TRUE(block_ran);
    EXPECT_FALSE(skip_ran);
    EXPECT_EQ(pool.thread_count(), 0u);

    EventCounter late_dropped;
    EXPECT_FALSE(pool.post([signal = DropSignal(late_dropped)] {}, OnShutdown::Block));
    EXPECT_EQ(late_dropped.count(), 1u);
}

TEST(TaskPool, AThrowingTaskLeavesTheWorkerRunning)
{
    TaskPool pool(TaskPoolOptions{.core_threads = 1, .max_threads = 1, .kept_threads = 1});
    EventCounter ran;
    ASSERT_TRUE(pool.post([] { throw std::runtime_error("task failed"); }));
    ASSERT_TRUE(pool.post([&] { ran.add(); }));
    EXPECT_TRUE(ran.wait_for_count(1));
}

} // namespace
