#include "runtime/ordered_lane.h"

#include "runtime/runtime.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace runtime {

OrderedLane::~OrderedLane()
{
    std::unique_lock lock(m_mutex);
    m_drained.wait(lock, [this] { return !m_draining; });
}

void OrderedLane::post(Task task)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        if (std::exchange(m_draining, true))
            return; // the running drain takes it in turn
    }
    // NB: Block: a lane carries saves, which shutdown must not drop; what is queued behind runs in the same drain.
    // Safe: the destructor waits for this drain to end.
    if (!m_runtime.spawn_blocking([this] { drain(); }, OnShutdown::Block))
        drain();
}

void OrderedLane::drain()
{
    for (;;) {
        Task task;
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.empty()) {
                m_draining = false;
                m_drained.notify_all();
                return;
            }
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // NB: A task is a thread's entry point here: its exception must not stop the lane for the tasks behind it.
        try {
            task();
        } catch (std::exception const& error) {
            std::fprintf(stderr, "[runtime] lane task ended with an exception: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "[runtime] lane task ended with an unknown exception\n");
        }
        task = nullptr; // its captured state goes before the next task starts, outside the lock
    }
}

} // namespace runtime
