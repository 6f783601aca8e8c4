// One-shot reply slots: a single-use channel from one sender to one receiver. The sender completes it at most
// once; sending after the receiver is gone fails (senders ignore that). Dropping the sender without sending closes
// the slot, which wakes the receiver with SlotError::Closed. The receiver waits inside a BlockingScope.
// Each end may live on any thread, and the two ends on different threads.
#pragma once

#include "runtime/blocking_scope.h"

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

enum class SlotError {
    Closed,   // the sender was dropped without sending, or the value was already taken
    TimedOut, // no value within the wait's time-out
};

namespace reply_slot_detail {

template <class T>
struct SharedSlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_open = true;
    bool receiver_open = true;
};

} // namespace reply_slot_detail

template <class T>
struct ReplySlot;

template <class T>
ReplySlot<T> make_reply_slot();

template <class T>
class ReplySender {
public:
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept
    {
        if (this != &other) {
            close();
            m_shared = std::move(other.m_shared);
        }
        return *this;
    }
    ~ReplySender() { close(); }

    // Completes the slot. False when the receiver is gone or the slot was completed before; the value is dropped.
    bool send(T value)
    {
        auto shared = std::exchange(m_shared, nullptr);
        if (!shared)
            return false;
        {
            std::lock_guard lock(shared->mutex);
            shared->sender_open = false;
            if (!shared->receiver_open)
                return false;
            shared->value.emplace(std::move(value));
        }
        // NB: Woken after the lock is let go, so the receiver does not wake only to wait for the lock.
        shared->changed.notify_all();
        return true;
    }

private:
    friend ReplySlot<T> make_reply_slot<T>();
    explicit ReplySender(std::shared_ptr<reply_slot_detail::SharedSlot<T>> shared)
        : m_shared(std::move(shared))
    {
    }

    void close()
    {
        auto shared = std::exchange(m_shared, nullptr);
        if (!shared)
            return;
        {
            std::lock_guard lock(shared->mutex);
            shared->sender_open = false;
        }
        shared->changed.notify_all();
    }

    std::shared_ptr<reply_slot_detail::SharedSlot<T>> m_shared;
};

template <class T>
class ReplyReceiver {
public:
    using Clock = std::chrono::steady_clock;

    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&& other) noexcept
    {
        if (this != &other) {
            close();
            m_shared = std::move(other.m_shared);
        }
        return *this;
    }
    ~ReplyReceiver() { close(); }

    // The value, or TimedOut after `timeout`, or Closed once the sender is gone without a value.
    [[nodiscard]] std::expected<T, SlotError> wait_for(Clock::duration timeout)
    {
        return wait_until(Clock::now() + timeout);
    }

    [[nodiscard]] std::expected<T, SlotError> wait_until(Clock::time_point deadline)
    {
        if (auto taken = take_if_ready())
            return std::move(*taken);
        BlockingScope waiting;
        std::unique_lock lock(m_shared->mutex);
        if (!m_shared->changed.wait_until(lock, deadline, [this] { return ready(); }))
            return std::unexpected(SlotError::TimedOut);
        return take();
    }

    // The value, or Closed once the sender is gone without a value. Waits without a time-out.
    [[nodiscard]] std::expected<T, SlotError> wait()
    {
        if (auto taken = take_if_ready())
            return std::move(*taken);
        BlockingScope waiting;
        std::unique_lock lock(m_shared->mutex);
        m_shared->changed.wait(lock, [this] { return ready(); });
        return take();
    }

    // Whether a wait would end at once: the value is there or the sender is gone.
    [[nodiscard]] bool ready_now() const
    {
        if (!m_shared)
            return true;
        std::lock_guard lock(m_shared->mutex);
        return ready();
    }

    // The value or Closed when ready now, without waiting; nothing otherwise.
    [[nodiscard]] std::optional<std::expected<T, SlotError>> try_take() { return take_if_ready(); }

private:
    friend ReplySlot<T> make_reply_slot<T>();
    explicit ReplyReceiver(std::shared_ptr<reply_slot_detail::SharedSlot<T>> shared)
        : m_shared(std::move(shared))
    {
    }

    // Called with the slot's mutex held.
    [[nodiscard]] bool ready() const { return m_shared->value.has_value() || !m_shared->sender_open; }

    // Called with the slot's mutex held, once ready.
    [[nodiscard]] std::expected<T, SlotError> take()
    {
        if (!m_shared->value)
            return std::unexpected(SlotError::Closed);
        std::expected<T, SlotError> taken(std::move(*m_shared->value));
        m_shared->value.reset();
        return taken;
    }

    // NB: The fast path does not enter a BlockingScope, so a ready reply never makes the pool grow.
    [[nodiscard]] std::optional<std::expected<T, SlotError>> take_if_ready()
    {
        if (!m_shared)
            return std::expected<T, SlotError>(std::unexpected(SlotError::Closed));
        std::lock_guard lock(m_shared->mutex);
        if (!ready())
            return std::nullopt;
        return take();
    }

    void close()
    {
        auto shared = std::exchange(m_shared, nullptr);
        if (!shared)
            return;
        std::lock_guard lock(shared->mutex);
        shared->receiver_open = false;
    }

    std::shared_ptr<reply_slot_detail::SharedSlot<T>> m_shared;
};

template <class T>
struct ReplySlot {
    ReplySender<T> sender;
    ReplyReceiver<T> receiver;
};

template <class T>
ReplySlot<T> make_reply_slot()
{
    auto shared = std::make_shared<reply_slot_detail::SharedSlot<T>>();
    return ReplySlot<T>{ReplySender<T>(shared), ReplyReceiver<T>(shared)};
}

} // namespace runtime
