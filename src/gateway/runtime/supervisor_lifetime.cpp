/*
 * Counts the running tasks under one mutex and pairs a stop flag with a wake-up descriptor, so
 * that shutdown can cut sleeps short and then wait for the count to reach zero.
 */
#include "gateway/runtime/supervisor_lifetime.h"

#include "runtime/blocking_scope.h"

namespace gateway_runtime {

SupervisorLifetime::TaskToken::TaskToken(SupervisorLifetime& lifetime) : m_lifetime(&lifetime)
{
    std::lock_guard lock(lifetime.m_mutex);
    ++lifetime.m_tasks;
}

SupervisorLifetime::TaskToken::~TaskToken()
{
    // A moved-from token holds null and must not count down a second time.
    if (!m_lifetime)
        return;
    std::lock_guard lock(m_lifetime->m_mutex);
    --m_lifetime->m_tasks;
    m_lifetime->m_idle.notify_all();
}

void SupervisorLifetime::request_stop()
{
    // The flag is set first, so a waiter woken by the descriptor already finds stop_requested()
    // true.
    m_stop.store(true, std::memory_order_release);
    m_wakeup.signal();
}

void SupervisorLifetime::sleep_unless_stopped(std::chrono::milliseconds delay) const
{
    if (stop_requested())
        return;
    platform_process::WaitItem const items[] = {{.fd = m_wakeup.fd(), .write = false}};
    runtime::BlockingScope waiting;
    (void)platform_process::wait_ready(items, delay); // a failed wait only shortens the sleep
}

bool SupervisorLifetime::wait_until_idle(std::chrono::milliseconds limit)
{
    runtime::BlockingScope waiting;
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, limit, [this] { return m_tasks == 0; });
}

} // namespace gateway_runtime
