// Runs tasks after a delay, all on one timer thread (started with the first timer).
// NB: Every timer shares that thread, so a timer's task must be short: it should post longer work to a pool
// (Runtime::spawn) instead of doing it. Tasks whose deadlines are equal run in the order they were scheduled.
// Thread-safe; shutdown() must not be called from a timer task.
#pragma once

#include "runtime/task.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace runtime {

enum class TimerId : std::uint64_t {};

class TimerService {
public:
    using Clock = std::chrono::steady_clock;

    TimerService() = default;
    // Shuts the service down (see shutdown()).
    ~TimerService();

    TimerService(TimerService const&) = delete;
    TimerService& operator=(TimerService const&) = delete;

    // Runs `task` on the timer thread once `delay` has passed. After shutdown the task is dropped and the
    // returned id is never pending.
    TimerId schedule_after(Clock::duration delay, Task task);

    // True when the timer was pending and now never runs; false when it has run, is running, was cancelled
    // before, or is unknown.
    bool cancel(TimerId id);

    // Drops every pending timer, waits for a running one and joins the thread. Idempotent.
    void shutdown();

private:
    using Key = std::pair<Clock::time_point, std::uint64_t>;

    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<Key, Task> m_pending;                         // ordered by deadline, then by scheduling order
    std::unordered_map<std::uint64_t, Clock::time_point> m_deadlines; // id -> deadline, to find a timer to cancel
    std::uint64_t m_next_id = 1;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace runtime
