// The asynchronous runtime of the backend: an elastic task pool for asynchronous command bodies and
// long-lived tasks, a blocking pool for file, process and network work, and a timer service.
// Thread-safe; created once by the program and passed by reference to what needs it.
#pragma once

#include "runtime/task.h"

#include <chrono>
#include <cstddef>
#include <memory>

namespace runtime {

class TaskPool;
class TimerService;

struct RuntimeOptions {
    std::size_t task_threads = 4;            // workers kept while idle
    std::size_t max_task_threads = 512;      // elastic ceiling (workers blocked in a BlockingScope are replaced)
    std::size_t blocking_threads = 64;       // ceiling of the blocking pool
    std::chrono::milliseconds idle_keep_alive{10'000};
};

class Runtime {
public:
    [[nodiscard]] static std::unique_ptr<Runtime> create(RuntimeOptions const& options = {});
    ~Runtime();

    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Runs a task on the task pool. Tasks may wait inside a BlockingScope; the pool grows meanwhile.
    void spawn(Task task);
    // Runs a task on the blocking pool. False, dropping the task, once shutdown has begun.
    bool spawn_blocking(Task task, OnShutdown on_shutdown = OnShutdown::Skip);

    // NB: Timers run their tasks on the one timer thread, so a timer task only hands work on (spawn it).
    TimerService& timers();

    // Readable from the moment shutdown() begins, for a task that waits on descriptors with poll(2): it adds this
    // one and ends when it turns readable, so the shutdown's wait for running tasks ends too. Valid while tasks run.
    [[nodiscard]] int shutdown_fd() const { return m_shutdown_fd; }

    // Marks shutdown_fd() readable, stops accepting work, waits for running tasks and for queued tasks marked
    // OnShutdown::Block.
    void shutdown();

private:
    Runtime(std::unique_ptr<TaskPool> tasks, std::unique_ptr<TaskPool> blocking, std::unique_ptr<TimerService> timers);

    std::unique_ptr<TaskPool> m_tasks;
    std::unique_ptr<TaskPool> m_blocking;
    std::unique_ptr<TimerService> m_timers;
    int m_shutdown_fd = -1;
};

} // namespace runtime
