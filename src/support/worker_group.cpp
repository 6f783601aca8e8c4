#include "support/worker_group.h"

#include <algorithm>
#include <sched.h>
#include <system_error>

namespace worker_group {

unsigned usable_processors()
{
    // NB: hardware_concurrency counts every processor of the machine, not those this process is allowed.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int const usable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
        ? CPU_COUNT(&allowed)
        : static_cast<int>(std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(usable, 1));
}

WorkerGroup folder_walk_group(WorkerGroup::ThreadFrame frame)
{
    constexpr unsigned MOST_THREADS = 4;
    constexpr std::size_t MOST_WAITING_FOLDERS = 64;
    return WorkerGroup(std::min(usable_processors(), MOST_THREADS), std::move(frame), MOST_WAITING_FOLDERS);
}

WorkerGroup::WorkerGroup(unsigned most_threads, ThreadFrame frame, std::size_t most_waiting)
    : m_most_threads(most_threads < 2 ? 0 : most_threads)
    , m_frame(std::move(frame))
    , m_most_waiting(most_waiting)
{
}

WorkerGroup::~WorkerGroup()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
        threads.swap(m_threads);
    }
    m_work_ready.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void WorkerGroup::start_thread()
{
    // NB: A thread the system refuses leaves the work to those already running; with none, to the caller.
    try {
        m_threads.emplace_back([this] {
            if (m_frame)
                m_frame([this] { run_worker(); });
            else
                run_worker();
        });
    } catch (std::system_error const&) {
    }
}

void WorkerGroup::run_worker()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_work_ready.wait(lock, [&] { return !m_tasks.empty() || m_ending; });
        --m_idle;
        if (m_tasks.empty())
            return;
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr; // what it holds is let go before the count says it is done
        lock.lock();
        if (--m_unfinished == 0)
            m_all_done.notify_all();
    }
}

void WorkerGroup::submit(Task task)
{
    bool queued = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_most_threads > 0 && m_tasks.size() < m_most_waiting) {
            if (m_idle == 0 && m_threads.size() < m_most_threads)
                start_thread();
            if (!m_threads.empty()) {
                m_tasks.push_back(std::move(task));
                ++m_unfinished;
                queued = true;
            }
        }
    }
    if (queued)
        m_work_ready.notify_one();
    else
        task();
}

void WorkerGroup::wait()
{
    std::unique_lock lock(m_mutex);
    m_all_done.wait(lock, [&] { return m_unfinished == 0; });
}

} // namespace worker_group
