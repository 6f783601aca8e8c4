#include "support/worker_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

namespace {

// Each task hands over two more until a depth: the tree of tasks a folder walk makes.
void hand_over_tree(worker_group::WorkerGroup& group, std::atomic<int>& ran, int depth)
{
    ++ran;
    if (depth == 0)
        return;
    for (int child = 0; child < 2; ++child)
        group.submit([&group, &ran, depth] { hand_over_tree(group, ran, depth - 1); });
}

TEST(WorkerGroup, EveryTaskAndEveryTaskItHandsOverRunsBeforeTheWaitEnds)
{
    for (unsigned most : { 0u, 1u, 2u, 4u }) {
        SCOPED_TRACE(most);
        std::atomic<int> ran = 0;
        std::mutex mutex;
        std::set<std::thread::id> threads;
        worker_group::WorkerGroup group(most, [&](std::function<void()> const& run) {
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            run();
        });
        group.submit([&] { hand_over_tree(group, ran, 9); });
        group.wait();
        EXPECT_EQ(ran, (1 << 10) - 1);
        std::lock_guard lock(mutex);
        EXPECT_LE(threads.size(), most < 2 ? 0u : most); // with no threads, all ran on this one, outside any frame
        EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    }
}

TEST(WorkerGroup, PastItsWaitingBoundATaskRunsOnTheThreadHandingItOver)
{
    std::latch release(1);
    std::atomic<int> here = 0;
    auto const home = std::this_thread::get_id();
    {
        worker_group::WorkerGroup group(2, {}, 4);
        for (int blocker = 0; blocker < 2; ++blocker)
            group.submit([&] { release.wait(); });
        for (int task = 0; task < 10; ++task)
            group.submit([&] { here += std::this_thread::get_id() == home ? 1 : 0; });
        // Both threads hold a blocker, so at most four of the ten wait and the rest ran here already.
        EXPECT_GE(here, 6);
        release.count_down();
        group.wait();
    }
}

TEST(WorkerGroup, EndingRunsWhatIsStillQueued)
{
    std::atomic<int> ran = 0;
    {
        worker_group::WorkerGroup group(3);
        for (int task = 0; task < 100; ++task)
            group.submit([&] { ++ran; });
    }
    EXPECT_EQ(ran, 100);
}

} // namespace
