// An elastic pool of worker threads. It keeps `core_threads` tasks running at once; a worker that waits inside a
// BlockingScope does not count against that limit, so while workers wait (on a reply slot, a queue, a child
// process) and tasks are queued, the pool starts more workers, up to `max_threads`. Workers start on demand;
// idle workers beyond `kept_threads` exit after `idle_keep_alive`.
// Thread-safe: any thread may post. shutdown() must not be called from one of the pool's own workers.
#pragma once

#include "runtime/task.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime {

struct TaskPoolOptions {
    std::size_t core_threads = 4;  // tasks running at once outside a BlockingScope (at least 1)
    std::size_t max_threads = 512; // ceiling on workers, counting those waiting in a BlockingScope
    std::size_t kept_threads = 4;  // idle workers kept alive; the others exit after idle_keep_alive
    std::chrono::milliseconds idle_keep_alive{10'000};
};

class TaskPool {
public:
    explicit TaskPool(TaskPoolOptions const& options);
    // Shuts the pool down (see shutdown()).
    ~TaskPool();

    TaskPool(TaskPool const&) = delete;
    TaskPool& operator=(TaskPool const&) = delete;

    // Queues a task. Returns false, dropping the task, once shutdown has begun.
    bool post(Task task, OnShutdown on_shutdown = OnShutdown::Skip);

    // Stops accepting tasks, drops queued OnShutdown::Skip tasks, runs the queued OnShutdown::Block ones, waits for
    // running tasks and joins every worker. Idempotent.
    void shutdown();

    // Live worker threads, for tests and diagnostics.
    [[nodiscard]] std::size_t thread_count() const;

    // The pool whose worker is the calling thread; null on any other thread.
    [[nodiscard]] static TaskPool* current();

private:
    friend class BlockingScope;

    struct Entry {
        Task task;
        OnShutdown on_shutdown = OnShutdown::Skip;
    };

    void enter_blocking();
    void leave_blocking();
    void worker_loop();
    [[nodiscard]] bool needs_worker() const;
    void start_worker();

    TaskPoolOptions m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::condition_variable m_workers_gone;
    std::deque<Entry> m_queue;
    std::map<std::thread::id, std::thread> m_threads;
    std::vector<std::thread> m_exited; // workers that have left their loop, joined on the next post or at shutdown
    std::size_t m_workers = 0;
    std::size_t m_idle = 0;
    std::size_t m_blocked = 0;
    bool m_stopping = false;
};

} // namespace runtime
