#include "support/worker_group.h"

#include <gtest/gtest.h>

#include <atomic>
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
