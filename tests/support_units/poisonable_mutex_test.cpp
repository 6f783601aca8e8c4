/*
 * Exercises a lock that owns its value and passes it only to a callback. Each call returns a
 * result that is either empty (refused) or holds what the callback returned. A callback that
 * throws leaves the lock poisoned, and calls after that are refused.
 */
#include "support/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(PoisonableMutex, HandsOutTheValueAndKeepsChanges)
{
    PoisonableMutex<std::map<int, std::string>> registry;
    // Two answers are nested here: has_value() says the lock was granted, and the bool inside says
    // the key was new.
    auto const inserted = registry.with_locked([](auto& slots) { return slots.emplace(7, "seven").second; });
    ASSERT_TRUE(inserted.has_value());
    EXPECT_TRUE(*inserted);

    // The lambda returns a copy of the text, so nothing refers into the map once the lock is
    // released.
    auto const found = registry.with_locked([](auto const& slots) { return slots.at(7); });
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, "seven");
    EXPECT_FALSE(registry.is_poisoned());
}

TEST(PoisonableMutex, VoidCallbacksReportSuccess)
{
    PoisonableMutex<int> counter(41);
    auto const done = counter.with_locked([](int& value) { ++value; });
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(counter.with_locked([](int value) { return value; }).value(), 42);
}

TEST(PoisonableMutex, ThrowingCallbackPoisonsAndLaterCallsAreRefusedWithoutRunning)
{
    PoisonableMutex<int> value(1);
    EXPECT_THROW(
        {
            (void)value.with_locked([](int& v) {
                // The write comes before the throw, so the value really is left half changed,
                // which is the state later callers must not see.
                v = 2;
                throw std::runtime_error("half-way");
            });
        },
        std::runtime_error);
    EXPECT_TRUE(value.is_poisoned());

    bool ran = false;
    auto const refused = value.with_locked([&](int) { ran = true; });
    EXPECT_FALSE(refused.has_value());
    EXPECT_FALSE(ran);

    // The lock was released during unwinding, so a refusal does not deadlock, and it stays refused.
    auto const again = value.with_locked([](int v) { return v; });
    EXPECT_FALSE(again.has_value());
}

TEST(PoisonableMutex, PoisonForTestRefusesEveryResultType)
{
    PoisonableMutex<std::string> text(std::string("kept"));
    text.poison_for_test();
    EXPECT_TRUE(text.is_poisoned());
    int runs = 0;
    // One callback returns a size and the next returns nothing, so both kinds of result have to be
    // able to express a refusal.
    EXPECT_FALSE(text.with_locked([&](std::string& s) {
        ++runs;
        return s.size();
    }));
    EXPECT_FALSE(text.with_locked([&](std::string&) { ++runs; }));
    EXPECT_EQ(runs, 0);
}

TEST(PoisonableMutex, SerialisesConcurrentUpdates)
{
    constexpr int THREADS = 4;
    constexpr int INCREMENTS = 10000;
    PoisonableMutex<long> total(0);
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < INCREMENTS; ++i)
                (void)total.with_locked([](long& value) { ++value; });
        });
    }
    // The workers hold total by reference, so they must end before it is read or destroyed. The
    // sum is then 4 * 10000 = 40000.
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(total.with_locked([](long value) { return value; }).value(), long { THREADS } * INCREMENTS);
}

} // namespace
