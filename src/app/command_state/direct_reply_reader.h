// A waiter of a Gateway reply can read the child's output itself while nobody else does, so its reply reaches it
// without a hand-off from the stream loop's thread and the wake-up that costs. The stream of the running child
// publishes such a reader here; wait_for_reply uses it and falls back to waiting on the slot whenever it cannot
// read (another thread reads, a frame that must go the loop's way is next, no child streams).
// Thread-safe.
#pragma once

#include "runtime/reply_slot.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <utility>

namespace command_state {

class DirectReplyReader {
public:
    virtual ~DirectReplyReader() = default;
    // Reads and delivers replies on the calling thread until `done()` answers true, `until` passes, a short slice
    // is over, or a frame comes that the loop must handle. False when it could not read at all just now.
    virtual bool read_replies(std::chrono::steady_clock::time_point until, std::function<bool()> const& done) = 0;
};

// Publishes the reader of the running child (replacing any other).
void publish_direct_reply_reader(std::shared_ptr<DirectReplyReader> reader);
// Withdraws `reader` when it is still the published one.
void withdraw_direct_reply_reader(DirectReplyReader const* reader);
[[nodiscard]] std::shared_ptr<DirectReplyReader> direct_reply_reader();

// How long a waiter that could not read waits on its slot before it looks for the reader again.
inline constexpr std::chrono::milliseconds DIRECT_READ_RETRY{10};

// The reply, TimedOut after `timeout`, or Closed: as ReplyReceiver::wait_for, reading the Gateway's output on this
// thread whenever it can.
template <class T>
[[nodiscard]] std::expected<T, runtime::SlotError> wait_for_reply(runtime::ReplyReceiver<T>& receiver,
                                                                  std::chrono::steady_clock::duration timeout)
{
    using Clock = std::chrono::steady_clock;
    auto const deadline = Clock::now() + timeout;
    std::function<bool()> const done = [&receiver] { return receiver.ready_now(); };
    for (;;) {
        if (auto taken = receiver.try_take())
            return std::move(*taken);
        auto const now = Clock::now();
        auto reader = direct_reply_reader();
        if (!reader || now >= deadline)
            return receiver.wait_until(deadline);
        if (reader->read_replies(deadline, done))
            continue;
        reader.reset();
        auto waited = receiver.wait_until(std::min(deadline, now + DIRECT_READ_RETRY));
        if (waited || waited.error() != runtime::SlotError::TimedOut || Clock::now() >= deadline)
            return waited;
    }
}

} // namespace command_state
