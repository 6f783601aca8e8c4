// A lane runs its tasks one at a time in the order they were posted, off the posting thread; a lane whose task
// waits holds up nothing else, and a lane posted to after shutdown still runs every task once.
#include "runtime/ordered_lane.h"

#include "runtime/runtime.h"
#include "runtime/runtime_test_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace runtime_test;
using runtime::OrderedLane;
using runtime::Runtime;
using runtime::RuntimeOptions;

TEST(OrderedLane, TasksPostedFromManyThreadsRunOneAtATimeInEachPostersOrder)
{
    auto rt = Runtime::create(RuntimeOptions{.task_threads = 1, .blocking_threads = 8});
    OrderedLane lane(*rt);
    constexpr int POSTERS = 4;
    constexpr int EACH = 500;
    std::mutex mutex;
    std::vector<std::vector<int>> seen(POSTERS); // guarded by mutex
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> on_poster{false};
    EventCounter done;
    std::vector<std::thread> posters;
    for (int poster = 0; poster < POSTERS; ++poster) {
        posters.emplace_back([&, poster] {
            auto const me = std::this_thread::get_id();
            for (int i = 0; i < EACH; ++i) {
                lane.post([&, poster, i, me] {
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    if (std::this_thread::get_id() == me)
                        on_poster = true;
                    {
                        std::lock_guard lock(mutex);
                        seen[poster].push_back(i);
                    }
                    running.fetch_sub(1);
                    done.add();
                });
            }
        });
    }
    for (auto& poster : posters)
        poster.join();
    ASSERT_TRUE(done.wait_for_count(POSTERS * EACH));
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(on_poster);
    std::lock_guard lock(mutex);
    for (int poster = 0; poster < POSTERS; ++poster) {
        ASSERT_EQ(seen[poster].size(), std::size_t(EACH));
        for (int i = 0; i < EACH; ++i)
            ASSERT_EQ(seen[poster][i], i) << "poster " << poster;
    }
}

TEST(OrderedLane, AWaitingTaskHoldsUpItsOwnLaneOnly)
{
    auto rt = Runtime::create(RuntimeOptions{.task_threads = 1, .blocking_threads = 4});
    OrderedLane waiting(*rt);
    OrderedLane other(*rt);
    Gate release;
    EventCounter behind_the_wait;
    EventCounter other_ran;
    waiting.post([&] { (void)release.wait_open(); });
    waiting.post([&] { behind_the_wait.add(); });
    for (int i = 0; i < 3; ++i)
        other.post([&] { other_ran.add(); });
    ASSERT_TRUE(other_ran.wait_for_count(3));
    EXPECT_EQ(behind_the_wait.count(), 0u);
    release.open();
    ASSERT_TRUE(behind_the_wait.wait_for_count(1));
}

TEST(OrderedLane, AThrowingTaskDoesNotStopTheTasksBehindIt)
{
    auto rt = Runtime::create(RuntimeOptions{.task_threads = 1, .blocking_threads = 2});
    OrderedLane lane(*rt);
    EventCounter ran;
    lane.post([] { throw std::runtime_error("disk full"); });
    lane.post([&] { ran.add(); });
    ASSERT_TRUE(ran.wait_for_count(1));
}

TEST(OrderedLane, AfterShutdownTheQueueRunsOnThePostingThread)
{
    auto rt = Runtime::create(RuntimeOptions{.task_threads = 1, .blocking_threads = 2});
    OrderedLane lane(*rt);
    rt->shutdown();
    std::thread::id ran_on;
    int runs = 0;
    lane.post([&] {
        ran_on = std::this_thread::get_id();
        ++runs;
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

} // namespace
