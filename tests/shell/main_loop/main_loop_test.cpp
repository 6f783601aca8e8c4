/*
 * Checks work handed to the GLib default context from the loop's own thread and from other
 * threads. The test thread plays the GTK main loop: it queues or provokes tasks, then iterates the
 * context until their effects show. A task that never runs therefore hangs the test rather than
 * failing it.
 */
#include "shell/main_loop/main_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Iterates the default context on this thread until `done` holds, as the GTK main loop does.
template <typename Done>
void iterate_until(Done done)
{
    GMainContext* context = g_main_context_default();
    ASSERT_TRUE(g_main_context_acquire(context));
    while (!done())
        g_main_context_iteration(context, TRUE);
    g_main_context_release(context);
}

TEST(MainLoop, PostedTasksRunOnTheLoopsThreadInOrderNeverInsideThePost)
{
    std::thread::id const loop_thread = std::this_thread::get_id();
    std::vector<int> ran;
    std::vector<std::thread::id> where;
    main_loop::post([&] { ran.push_back(1); where.push_back(std::this_thread::get_id()); });
    EXPECT_TRUE(ran.empty()) << "posted on the loop's own thread, the task still waits for the loop";
    // The poster is joined before the loop is first iterated, so task 1 is surely queued ahead of
    // task 2.
    std::thread poster([&] { main_loop::post([&] { ran.push_back(2); where.push_back(std::this_thread::get_id()); }); });
    poster.join();
    iterate_until([&] { return ran.size() == 2; });
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    for (auto id : where)
        EXPECT_EQ(id, loop_thread);
}

TEST(MainLoop, RunAndWaitRunsAtOnceOnTheLoopsThreadAndWaitsOnAnyOther)
{
    GMainContext* context = g_main_context_default();
    ASSERT_TRUE(g_main_context_acquire(context));
    // Holding the context makes this thread the loop's thread, so the task must have run by the
    // time the call returns, with no iteration.
    bool inline_ran = false;
    main_loop::run_and_wait([&] { inline_ran = true; });
    EXPECT_TRUE(inline_ran);
    g_main_context_release(context);

    std::thread::id const loop_thread = std::this_thread::get_id();
    std::thread::id ran_on;
    bool returned = false;
    std::thread waiter([&] {
        main_loop::run_and_wait([&] { ran_on = std::this_thread::get_id(); });
        returned = true;
    });
    iterate_until([&] { return ran_on != std::thread::id(); });
    // returned is a plain bool written by the waiter, so it is read only after this join.
    waiter.join();
    EXPECT_EQ(ran_on, loop_thread);
    EXPECT_TRUE(returned);
}

TEST(MainLoop, ATaskThatThrowsEndsThereAndTheLoopGoesOn)
{
    bool later_ran = false;
    // Queued first, so later_ran can turn true only if the exception neither leaves the loop nor
    // takes the next task with it.
    main_loop::post([] { throw std::runtime_error("lost"); });
    main_loop::post([&] { later_ran = true; });
    iterate_until([&] { return later_ran; });
    EXPECT_TRUE(later_ran);
}

} // namespace
