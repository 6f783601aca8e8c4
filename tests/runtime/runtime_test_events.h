// Test-side synchronisation built on the standard library only, so the runtime is never tested with itself:
// a counter and a gate that tests wait on with deadlines, and a poll for conditions without a signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

namespace runtime_test {

using namespace std::chrono_literals;

inline constexpr auto DEADLINE = 10s; // only ever reached when the code under test is broken

class EventCounter {
public:
    void add()
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    [[nodiscard]] bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = DEADLINE)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_count >= count; });
    }
    [[nodiscard]] std::size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_count = 0;
};

class Gate {
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    [[nodiscard]] bool wait_open(std::chrono::milliseconds timeout = DEADLINE)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// For states nothing signals (a worker that exits on its own): checks until true or the deadline.
template <class Predicate>
[[nodiscard]] bool eventually(Predicate predicate, std::chrono::milliseconds timeout = DEADLINE)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Records its own destruction, to see that a dropped task's captured state is released.
class DropSignal {
public:
    explicit DropSignal(EventCounter& dropped)
        : m_dropped(&dropped)
    {
    }
    DropSignal(DropSignal&& other) noexcept
        : m_dropped(std::exchange(other.m_dropped, nullptr))
    {
    }
    DropSignal& operator=(DropSignal&&) = delete;
    ~DropSignal()
    {
        if (m_dropped)
            m_dropped->add();
    }

private:
    EventCounter* m_dropped;
};

} // namespace runtime_test
