/*
 * Keeps pending tasks sorted by deadline and id, with a second map from id to deadline so that
 * cancel can rebuild the sort key. Both maps change together under one mutex, and each change
 * wakes the timer thread to look at the earliest entry again. That thread takes a due task out of
 * both maps, then runs it with the mutex released, so a task may itself schedule or cancel.
 */
#include "runtime/timer_service.h"

#include <cstdio>
#include <exception>
#include <system_error>

namespace runtime {

TimerService::~TimerService() { shutdown(); }

TimerId TimerService::schedule_after(Clock::duration delay, Task task)
{
    std::lock_guard lock(m_mutex);
    auto id = m_next_id++;
    if (m_stopping)
        return TimerId{id};
    auto deadline = Clock::now() + delay;
    m_pending.emplace(Key{deadline, id}, std::move(task));
    m_deadlines.emplace(id, deadline);
    if (!m_thread.joinable()) {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (std::system_error const& error) {
            // The timer stays pending; the next schedule_after tries again.
            std::fprintf(stderr, "[runtime] could not start the timer thread: %s\n", error.what());
        }
    }
    m_changed.notify_one();
    return TimerId{id};
}

bool TimerService::cancel(TimerId id)
{
    Task cancelled;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_deadlines.find(static_cast<std::uint64_t>(id));
        if (found == m_deadlines.end())
            return false;
        auto entry = m_pending.find(Key{found->second, found->first});
        cancelled = std::move(entry->second);
        m_pending.erase(entry);
        m_deadlines.erase(found);
        m_changed.notify_one();
    }
    return true; // `cancelled` is destroyed here, outside the lock
}

void TimerService::shutdown()
{
    std::map<Key, Task> dropped;
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_pending);
        m_deadlines.clear();
        // Joining must wait until the mutex is released, because run() needs it to leave its loop.
        // Moving the handle out lets just one caller join.
        thread = std::move(m_thread);
        m_changed.notify_all();
    }
    if (thread.joinable())
        thread.join();
}

void TimerService::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_pending.empty()) {
            m_changed.wait(lock);
            continue;
        }
        auto first = m_pending.begin();
        auto deadline = first->first.first;
        if (Clock::now() < deadline) {
            // A notify ends this wait early: if the first timer is due in 10 s and one due in 2 s
            // is added, the loop turns to the new one.
            m_changed.wait_until(lock, deadline);
            continue;
        }
        Task task = std::move(first->second);
        // Reads the id through `first`, so it must come before the erase that invalidates that
        // iterator.
        m_deadlines.erase(first->first.second);
        m_pending.erase(first);
        lock.unlock();
        try {
            task();
        } catch (std::exception const& error) {
            std::fprintf(stderr, "[runtime] timer task ended with an exception: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "[runtime] timer task ended with an unknown exception\n");
        }
        task = nullptr;
        lock.lock();
    }
}

} // namespace runtime
