// A first-in, first-out queue with a fixed capacity between any number of senders and receivers. A sender waits
// up to its time-out for room; close() wakes every waiter: senders then fail with Closed, receivers take what is
// left and then see the end. Every wait happens inside a BlockingScope. Thread-safe.
#pragma once

#include "runtime/blocking_scope.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

enum class QueueError {
    Full,   // no room came within the send's time-out
    Closed, // the queue was closed
};

template <class T>
class BoundedQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit BoundedQueue(std::size_t capacity)
        : m_capacity(std::max<std::size_t>(capacity, 1))
    {
        assert(capacity > 0 && "a bounded queue needs room for at least one item");
    }

    BoundedQueue(BoundedQueue const&) = delete;
    BoundedQueue& operator=(BoundedQueue const&) = delete;

    // Appends `item`, waiting up to `timeout` for room. On failure the item is dropped.
    [[nodiscard]] std::expected<void, QueueError> send_for(T item, Clock::duration timeout)
    {
        auto deadline = Clock::now() + timeout;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return std::unexpected(QueueError::Closed);
            if (m_items.size() < m_capacity) {
                push(std::move(item));
                return {};
            }
        }
        BlockingScope waiting;
        std::unique_lock lock(m_mutex);
        if (!m_not_full.wait_until(lock, deadline, [this] { return m_closed || m_items.size() < m_capacity; }))
            return std::unexpected(QueueError::Full);
        if (m_closed)
            return std::unexpected(QueueError::Closed);
        push(std::move(item));
        return {};
    }

    // The oldest item; waits until there is one. None once the queue is closed and empty.
    [[nodiscard]] std::optional<T> receive()
    {
        if (auto item = try_take())
            return item;
        BlockingScope waiting;
        std::unique_lock lock(m_mutex);
        m_not_empty.wait(lock, [this] { return m_closed || !m_items.empty(); });
        return pop();
    }

    // The oldest item, or none when the queue is empty now.
    [[nodiscard]] std::optional<T> try_receive() { return try_take(); }

    // The oldest item, waiting up to `timeout`; none after the time-out or once the queue is closed and empty
    // (is_closed() tells the two apart).
    [[nodiscard]] std::optional<T> receive_for(Clock::duration timeout)
    {
        auto deadline = Clock::now() + timeout;
        if (auto item = try_take())
            return item;
        BlockingScope waiting;
        std::unique_lock lock(m_mutex);
        m_not_empty.wait_until(lock, deadline, [this] { return m_closed || !m_items.empty(); });
        return pop();
    }

    // Refuses further sends and wakes every waiting sender and receiver. Items already queued stay receivable.
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_not_full.notify_all();
        m_not_empty.notify_all();
    }

    [[nodiscard]] bool is_closed() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

private:
    // Called with m_mutex held.
    void push(T&& item)
    {
        m_items.push_back(std::move(item));
        m_not_empty.notify_one();
    }

    // Called with m_mutex held.
    [[nodiscard]] std::optional<T> pop()
    {
        if (m_items.empty())
            return std::nullopt;
        std::optional<T> item(std::move(m_items.front()));
        m_items.pop_front();
        m_not_full.notify_one();
        return item;
    }

    [[nodiscard]] std::optional<T> try_take()
    {
        std::lock_guard lock(m_mutex);
        return pop();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_not_full;
    std::condition_variable m_not_empty;
    std::deque<T> m_items;
    std::size_t m_capacity;
    bool m_closed = false;
};

} // namespace runtime
