// How the application ends the Gateway supervisor before its runtime shuts down: a stop request that every wait
// of the supervisor and of its stderr readers includes, and a count of those tasks to wait on. Thread-safe.
#pragma once

#include "platform/spawn_pipe.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace gateway_runtime {

class SupervisorLifetime {
public:
    // Held by each running task; the task counts as ended when its token goes (also when the runtime drops the
    // task without running it).
    class TaskToken {
    public:
        explicit TaskToken(SupervisorLifetime& lifetime);
        TaskToken(TaskToken&& other) noexcept : m_lifetime(std::exchange(other.m_lifetime, nullptr)) {}
        TaskToken(TaskToken const&) = delete;
        TaskToken& operator=(TaskToken const&) = delete;
        TaskToken& operator=(TaskToken&&) = delete;
        ~TaskToken();

    private:
        SupervisorLifetime* m_lifetime;
    };

    void request_stop();
    [[nodiscard]] bool stop_requested() const { return m_stop.load(std::memory_order_acquire); }
    // Readable once a stop is requested; -1 when the system gave no descriptor (the flag still works).
    [[nodiscard]] int stop_fd() const { return m_wakeup.fd(); }

    // Sleeps for the delay, or less when a stop is requested meanwhile.
    void sleep_unless_stopped(std::chrono::milliseconds delay) const;

    // True when every task ended within the limit.
    [[nodiscard]] bool wait_until_idle(std::chrono::milliseconds limit);

private:
    std::atomic<bool> m_stop{false};
    platform_process::Wakeup m_wakeup;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_tasks = 0;
};

} // namespace gateway_runtime
