#include "runtime/task_pool.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace runtime {

static thread_local TaskPool* s_current_pool = nullptr;

static TaskPoolOptions checked_options(TaskPoolOptions options)
{
    options.core_threads = std::max<std::size_t>(options.core_threads, 1);
    options.max_threads = std::max(options.max_threads, options.core_threads);
    options.kept_threads = std::min(options.kept_threads, options.max_threads);
    return options;
}

// NB: A worker thread is an exception edge: a task's exception must not end the process or the worker.
static void run_task(Task& task)
{
    try {
        task();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "[runtime] task ended with an exception: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "[runtime] task ended with an unknown exception\n");
    }
}

static void join_all(std::vector<std::thread>& threads)
{
    for (auto& thread : threads)
        thread.join();
    threads.clear();
}

TaskPool::TaskPool(TaskPoolOptions const& options)
    : m_options(checked_options(options))
{
}

TaskPool::~TaskPool() { shutdown(); }

TaskPool* TaskPool::current() { return s_current_pool; }

std::size_t TaskPool::thread_count() const
{
    std::lock_guard lock(m_mutex);
    return m_workers;
}

bool TaskPool::post(Task task, OnShutdown on_shutdown)
{
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        m_queue.push_back(Entry{std::move(task), on_shutdown});
        if (needs_worker())
            start_worker();
        m_work_ready.notify_one();
        finished.swap(m_exited);
    }
    join_all(finished);
    return true;
}

// Called with m_mutex held.
bool TaskPool::needs_worker() const
{
    if (m_idle >= m_queue.size())
        return false; // the idle workers take every queued task
    if (m_workers >= m_options.max_threads)
        return false;
    return m_workers - m_blocked < m_options.core_threads;
}

// Called with m_mutex held; the new worker waits for the lock before it looks at the queue.
void TaskPool::start_worker()
{
    try {
        std::thread thread([this] { worker_loop(); });
        auto id = thread.get_id();
        m_threads.emplace(id, std::move(thread));
        ++m_workers;
    } catch (std::system_error const& error) {
        // The queued task waits for a running worker, or for the next post to try again.
        std::fprintf(stderr, "[runtime] could not start a worker thread: %s\n", error.what());
    }
}

void TaskPool::enter_blocking()
{
    std::lock_guard lock(m_mutex);
    ++m_blocked;
    if (needs_worker())
        start_worker();
}

void TaskPool::leave_blocking()
{
    std::lock_guard lock(m_mutex);
    --m_blocked;
}

void TaskPool::worker_loop()
{
    s_current_pool = this;
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_queue.empty()) {
            if (m_stopping)
                break;
            ++m_idle;
            bool woken = m_work_ready.wait_for(lock, m_options.idle_keep_alive,
                                               [this] { return !m_queue.empty() || m_stopping; });
            --m_idle;
            if (!woken && m_workers > m_options.kept_threads)
                break;
            continue;
        }
        Task task = std::move(m_queue.front().task);
        m_queue.pop_front();
        lock.unlock();
        run_task(task);
        task = nullptr; // NB: captured state is destroyed outside the lock; it may post or close reply slots.
        lock.lock();
    }
    auto self = m_threads.extract(std::this_thread::get_id());
    m_exited.push_back(std::move(self.mapped()));
    --m_workers;
    if (m_workers == 0)
        m_workers_gone.notify_all();
}

void TaskPool::shutdown()
{
    assert(current() != this && "a pool cannot be shut down from one of its own workers");
    std::deque<Entry> dropped;
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping) {
            m_stopping = true;
            std::deque<Entry> kept;
            for (auto& entry : m_queue)
                (entry.on_shutdown == OnShutdown::Block ? kept : dropped).push_back(std::move(entry));
            m_queue = std::move(kept);
            if (!m_queue.empty() && m_workers == 0)
                start_worker();
            m_work_ready.notify_all();
        }
    }
    // NB: Dropped tasks are destroyed before waiting: their captured state (reply senders) may be what a
    // running task waits for.
    dropped.clear();

    std::unique_lock lock(m_mutex);
    m_workers_gone.wait(lock, [this] { return m_workers == 0; });
    // Only when no worker could be started are Block tasks still queued; they must not be lost.
    std::deque<Entry> leftover = std::move(m_queue);
    m_queue.clear();
    auto finished = std::exchange(m_exited, {});
    lock.unlock();

    for (auto& entry : leftover)
        run_task(entry.task);
    join_all(finished);
}

} // namespace runtime
