#include "runtime/runtime.h"

#include "runtime/task_pool.h"
#include "runtime/timer_service.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace runtime {

std::unique_ptr<Runtime> Runtime::create(RuntimeOptions const& options)
{
    auto tasks = std::make_unique<TaskPool>(TaskPoolOptions{
        .core_threads = options.task_threads,
        .max_threads = options.max_task_threads,
        .kept_threads = options.task_threads,
        .idle_keep_alive = options.idle_keep_alive,
    });
    // Blocking work waits on the disk, processes and the network, so every task gets a worker up to the
    // ceiling, and idle workers all go away after the keep-alive.
    auto blocking = std::make_unique<TaskPool>(TaskPoolOptions{
        .core_threads = options.blocking_threads,
        .max_threads = options.blocking_threads,
        .kept_threads = 0,
        .idle_keep_alive = options.idle_keep_alive,
    });
    return std::unique_ptr<Runtime>(
        new Runtime(std::move(tasks), std::move(blocking), std::make_unique<TimerService>()));
}

Runtime::Runtime(std::unique_ptr<TaskPool> tasks, std::unique_ptr<TaskPool> blocking,
                 std::unique_ptr<TimerService> timers)
    : m_tasks(std::move(tasks)), m_blocking(std::move(blocking)), m_timers(std::move(timers)),
      m_shutdown_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Runtime::~Runtime()
{
    shutdown();
    if (m_shutdown_fd >= 0)
        ::close(m_shutdown_fd);
}

void Runtime::spawn(Task task) { (void)m_tasks->post(std::move(task)); } // refused only during shutdown

bool Runtime::spawn_blocking(Task task, OnShutdown on_shutdown)
{
    return m_blocking->post(std::move(task), on_shutdown); // refused only during shutdown
}

TimerService& Runtime::timers() { return *m_timers; }

// NB: The order matters. Running tasks may still hand work to the blocking pool or wait on a timer, so the task
// pool drains first, then the blocking pool, then the timers.
void Runtime::shutdown()
{
    std::uint64_t one = 1;
    (void)!::write(m_shutdown_fd, &one, sizeof one); // the counter only grows: a second shutdown changes nothing
    m_tasks->shutdown();
    m_blocking->shutdown();
    m_timers->shutdown();
}

} // namespace runtime
