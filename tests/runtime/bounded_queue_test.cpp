#include "runtime/bounded_queue.h"

#include "runtime/runtime_test_events.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace runtime_test;
using runtime::BoundedQueue;
using runtime::QueueError;

TEST(BoundedQueue, ReceivesInSendingOrder)
{
    BoundedQueue<int> queue(3);
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(queue.send_for(i, 0ms).has_value());
    EXPECT_EQ(queue.receive(), 1);
    EXPECT_EQ(queue.try_receive(), 2);
    EXPECT_EQ(queue.receive_for(DEADLINE), 3);
    EXPECT_EQ(queue.try_receive(), std::nullopt);
}

TEST(BoundedQueue, SendingIntoAFullQueueFailsAfterTheTimeOutUntilRoomIsMade)
{
    BoundedQueue<int> queue(2);
    ASSERT_TRUE(queue.send_for(1, 0ms).has_value());
    ASSERT_TRUE(queue.send_for(2, 0ms).has_value());

    auto refused = queue.send_for(3, 10ms);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), QueueError::Full);

    EXPECT_EQ(queue.receive(), 1);
    EXPECT_TRUE(queue.send_for(4, 0ms).has_value());
    EXPECT_EQ(queue.receive(), 2);
    EXPECT_EQ(queue.receive(), 4);
}

TEST(BoundedQueue, AWaitingSenderGetsInWhenAReceiverMakesRoom)
{
    BoundedQueue<int> queue(1);
    ASSERT_TRUE(queue.send_for(1, 0ms).has_value());
    std::thread sending([&] { EXPECT_TRUE(queue.send_for(2, DEADLINE).has_value()); });
    EXPECT_EQ(queue.receive(), 1);
    EXPECT_EQ(queue.receive_for(DEADLINE), 2);
    sending.join();
}

TEST(BoundedQueue, CloseWakesEveryWaitingReceiverAfterTheQueueDrains)
{
    BoundedQueue<int> queue(4);
    std::vector<std::optional<int>> received(3, 0);
    std::vector<std::thread> receivers;
    for (auto& slot : received)
        receivers.emplace_back([&queue, &slot] { slot = queue.receive(); });
    queue.close();
    for (auto& receiver : receivers)
        receiver.join();
    for (auto const& item : received)
        EXPECT_EQ(item, std::nullopt);
    EXPECT_TRUE(queue.is_closed());
}

TEST(BoundedQueue, CloseRefusesSendersButKeepsQueuedItems)
{
    BoundedQueue<int> queue(1);
    ASSERT_TRUE(queue.send_for(1, 0ms).has_value());
    std::thread waiting_sender([&] { EXPECT_EQ(queue.send_for(2, DEADLINE).error(), QueueError::Closed); });
    queue.close();
    waiting_sender.join();

    EXPECT_EQ(queue.send_for(3, 0ms).error(), QueueError::Closed);
    EXPECT_EQ(queue.receive(), 1);
    EXPECT_EQ(queue.receive(), std::nullopt);
}

TEST(BoundedQueue, ReceivingWithATimeOutReturnsNothingWhileTheQueueStaysOpen)
{
    BoundedQueue<int> queue(1);
    EXPECT_EQ(queue.receive_for(10ms), std::nullopt);
    EXPECT_FALSE(queue.is_closed());
}

} // namespace
