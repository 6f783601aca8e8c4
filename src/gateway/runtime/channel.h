// The bounded queues between the Gateway's command senders and the stream loop: any number of sender copies, one
// receiver. When the last sender copy goes, the queue closes and the receiver takes what is left, then sees it
// closed; when the receiver goes, senders fail with Closed. Every change signals the receiver's wake-up, so the
// stream loop can wait on the queues and the child's output at once. Thread-safe.
#pragma once

#include "platform/spawn_pipe.h"
#include "runtime/bounded_queue.h"

#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace gateway_runtime {

namespace channel_detail {

template <class T>
struct Shared {
    Shared(std::size_t capacity, std::shared_ptr<platform_process::Wakeup> wake)
        : queue(capacity), notify(std::move(wake))
    {
    }
    runtime::BoundedQueue<T> queue;
    std::shared_ptr<platform_process::Wakeup> notify;
};

// Shared by every copy of one sender; the last copy to go closes the queue.
template <class T>
struct SenderCore {
    explicit SenderCore(std::shared_ptr<Shared<T>> channel) : shared(std::move(channel)) {}
    SenderCore(SenderCore const&) = delete;
    SenderCore& operator=(SenderCore const&) = delete;
    ~SenderCore()
    {
        shared->queue.close();
        shared->notify->signal();
    }
    std::shared_ptr<Shared<T>> shared;
};

} // namespace channel_detail

template <class T>
class ChannelSender {
public:
    // Waits up to `timeout` for room (inside a BlockingScope). Full at the time-out, Closed once the receiver is
    // gone; the item is dropped either way.
    [[nodiscard]] std::expected<void, runtime::QueueError> send_for(T item,
                                                                    std::chrono::steady_clock::duration timeout) const
    {
        auto sent = m_core->shared->queue.send_for(std::move(item), timeout);
        if (sent)
            m_core->shared->notify->signal();
        return sent;
    }

    // False once the queue is closed: the receiver is gone (the run's stream loop ended).
    [[nodiscard]] bool is_open() const { return !m_core->shared->queue.is_closed(); }

private:
    template <class U>
    friend struct ChannelPair;
    explicit ChannelSender(std::shared_ptr<channel_detail::SenderCore<T>> core) : m_core(std::move(core)) {}

    std::shared_ptr<channel_detail::SenderCore<T>> m_core;
};

template <class T>
struct Received {
    std::optional<T> item = std::nullopt;
    bool closed = false; // every sender is gone and nothing is left
};

template <class T>
class ChannelReceiver {
public:
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
    ~ChannelReceiver()
    {
        if (m_shared)
            m_shared->queue.close();
    }

    // Does not wait.
    [[nodiscard]] Received<T> try_receive()
    {
        if (auto item = m_shared->queue.try_receive())
            return Received<T>{.item = std::move(item), .closed = false};
        if (!m_shared->queue.is_closed())
            return Received<T>{};
        // NB: A sender may have queued its last item just before it closed the queue; nothing comes after that.
        if (auto item = m_shared->queue.try_receive())
            return Received<T>{.item = std::move(item), .closed = false};
        return Received<T>{.item = std::nullopt, .closed = true};
    }

private:
    template <class U>
    friend struct ChannelPair;
    explicit ChannelReceiver(std::shared_ptr<channel_detail::Shared<T>> shared) : m_shared(std::move(shared)) {}

    std::shared_ptr<channel_detail::Shared<T>> m_shared;
};

template <class T>
struct ChannelPair {
    ChannelSender<T> sender;
    ChannelReceiver<T> receiver;

    static ChannelPair make(std::size_t capacity, std::shared_ptr<platform_process::Wakeup> notify)
    {
        auto shared = std::make_shared<channel_detail::Shared<T>>(capacity, std::move(notify));
        return ChannelPair{
            .sender = ChannelSender<T>(std::make_shared<channel_detail::SenderCore<T>>(shared)),
            .receiver = ChannelReceiver<T>(shared),
        };
    }
};

// A new queue of `capacity` whose changes signal `notify`.
template <class T>
[[nodiscard]] ChannelPair<T> make_channel(std::size_t capacity, std::shared_ptr<platform_process::Wakeup> notify)
{
    return ChannelPair<T>::make(capacity, std::move(notify));
}

} // namespace gateway_runtime
