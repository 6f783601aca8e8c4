#include "runtime/timer_service.h"

#include "runtime/runtime_test_events.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace runtime_test;
using runtime::TimerId;
using runtime::TimerService;

// What the timer tasks did, in the order they ran.
class Journal {
public:
    void record(std::string entry)
    {
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back(std::move(entry));
        }
        m_recorded.add();
    }
    [[nodiscard]] bool wait_for_entries(std::size_t count) { return m_recorded.wait_for_count(count); }
    [[nodiscard]] std::vector<std::string> entries()
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_entries;
    EventCounter m_recorded;
};

TEST(TimerService, TimersFireInDeadlineOrderAndEqualDelaysInSchedulingOrder)
{
    TimerService timers;
    Journal journal;
    // The first timer starts the service's thread, which can take longer than the gaps below (under
    // ThreadSanitizer it did); with the thread running, scheduling is quick next to them.
    (void)timers.schedule_after(0ms, [&] { journal.record("warm-up"); });
    ASSERT_TRUE(journal.wait_for_entries(1));
    (void)timers.schedule_after(110ms, [&] { journal.record("late"); });
    (void)timers.schedule_after(10ms, [&] { journal.record("early"); });
    (void)timers.schedule_after(60ms, [&] { journal.record("middle"); });
    for (int i = 0; i < 3; ++i)
        (void)timers.schedule_after(160ms, [&, i] { journal.record("tie " + std::to_string(i)); });

    ASSERT_TRUE(journal.wait_for_entries(7));
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"warm-up", "early", "middle", "late", "tie 0", "tie 1", "tie 2"}));
}

TEST(TimerService, CancelStopsAPendingTimerOnlyOnce)
{
    TimerService timers;
    Journal journal;
    auto cancelled = timers.schedule_after(10ms, [&] { journal.record("cancelled"); });
    auto sentinel = timers.schedule_after(40ms, [&] { journal.record("sentinel"); });

    EXPECT_TRUE(timers.cancel(cancelled));
    EXPECT_FALSE(timers.cancel(cancelled));
    // Timers run in deadline order, so once the later sentinel ran the cancelled one would have run before it.
    ASSERT_TRUE(journal.wait_for_entries(1));
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"sentinel"});
    EXPECT_FALSE(timers.cancel(sentinel));
    EXPECT_FALSE(timers.cancel(TimerId{999'999}));
}

TEST(TimerService, ShutdownDropsPendingTimersAndLaterOnes)
{
    TimerService timers;
    EventCounter dropped;
    bool ran = false;
    auto pending = timers.schedule_after(1h, [&ran, signal = DropSignal(dropped)] { ran = true; });
    timers.shutdown();
    EXPECT_EQ(dropped.count(), 1u);
    EXPECT_FALSE(timers.cancel(pending));

    auto late = timers.schedule_after(0ms, [&ran, signal = DropSignal(dropped)] { ran = true; });
    EXPECT_EQ(dropped.count(), 2u);
    EXPECT_FALSE(timers.cancel(late));
    EXPECT_FALSE(ran);
}

} // namespace
