#include "runtime/reply_slot.h"

#include "runtime/runtime_test_events.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using namespace runtime_test;
using runtime::make_reply_slot;
using runtime::SlotError;

TEST(ReplySlot, DeliversTheValueSentFromAnotherThread)
{
    auto [sender, receiver] = make_reply_slot<std::string>();
    std::thread answering([sender = std::move(sender)]() mutable { EXPECT_TRUE(sender.send("pong")); });
    auto reply = receiver.wait();
    answering.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "pong");
}

TEST(ReplySlot, AValueSentBeforeTheSenderIsDroppedIsStillDelivered)
{
    auto [sender, receiver] = make_reply_slot<int>();
    {
        auto gone = std::move(sender);
        EXPECT_TRUE(gone.send(7));
    }
    auto reply = receiver.wait_for(DEADLINE);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, 7);
    // The slot is single-use: the value is taken once.
    EXPECT_EQ(receiver.wait_for(0ms).error(), SlotError::Closed);
}

TEST(ReplySlot, DroppingTheSenderWithoutSendingClosesTheSlot)
{
    auto [sender, receiver] = make_reply_slot<int>();
    std::thread dropping([sender = std::move(sender)] {});
    auto reply = receiver.wait_for(DEADLINE);
    dropping.join();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), SlotError::Closed);
}

TEST(ReplySlot, WaitingEndsWithTimedOutAndTheSlotStaysUsable)
{
    auto [sender, receiver] = make_reply_slot<int>();
    auto reply = receiver.wait_for(10ms);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), SlotError::TimedOut);

    EXPECT_TRUE(sender.send(3));
    EXPECT_EQ(receiver.wait_for(DEADLINE).value(), 3);
}

TEST(ReplySlot, SendingFailsOnceTheReceiverIsGoneOrTheSlotWasCompleted)
{
    {
        auto [sender, receiver] = make_reply_slot<int>();
        { auto gone = std::move(receiver); }
        EXPECT_FALSE(sender.send(1));
    }
    {
        auto [sender, receiver] = make_reply_slot<int>();
        EXPECT_TRUE(sender.send(1));
        EXPECT_FALSE(sender.send(2));
        EXPECT_EQ(receiver.wait_for(DEADLINE).value(), 1);
    }
}

} // namespace
