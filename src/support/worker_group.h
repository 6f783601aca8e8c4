// A few threads that share the work of one call and end with it: the call hands them tasks (and a task may hand
// over more), then waits until every task has run. Each task runs whole on one thread; there is no order between
// tasks, so a task that must come after another is handed over by that one. Threads start only as tasks wait for
// one, up to the group's most; with a most below two every task runs on the thread that hands it over, at once.
// A group may bound how many tasks wait: past the bound, a task handed over runs on the thread handing it over,
// so a walk whose waiting tasks each hold descriptors open never holds more than the bound's worth.
// A task must not throw: it records its own failure where its caller looks for it.
// Home thread: the one that makes the group, waits on it and ends it; ending runs what is still queued and joins
// every thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace worker_group {

// The processors this process may run on (a process pinned to a few runs on those), at least one.
[[nodiscard]] unsigned usable_processors();

class WorkerGroup {
public:
    using Task = std::move_only_function<void()>;
    // Runs a thread's whole loop, given as `run`: a caller that needs each thread set up first (a cancellation
    // token installed) does so around it.
    using ThreadFrame = std::function<void(std::function<void()> const& run)>;

    static constexpr std::size_t UNBOUNDED = static_cast<std::size_t>(-1);

    explicit WorkerGroup(unsigned most_threads, ThreadFrame frame = {}, std::size_t most_waiting = UNBOUNDED);
    ~WorkerGroup();
    WorkerGroup(WorkerGroup const&) = delete;
    WorkerGroup& operator=(WorkerGroup const&) = delete;

    // Queues the task, or runs it here when the group has no threads to give or its waiting bound is reached.
    // Any thread may hand over.
    void submit(Task task);
    // Waits until every task handed over so far, and every task those handed over, has run.
    void wait();

private:
    void run_worker();
    void start_thread(); // with m_mutex held

    unsigned const m_most_threads;
    ThreadFrame const m_frame;
    std::size_t const m_most_waiting;
    std::mutex m_mutex;
    std::condition_variable m_work_ready; // a task waits, or the threads are to end
    std::condition_variable m_all_done;   // no task waits or runs
    std::deque<Task> m_tasks;             // guarded by m_mutex, as is everything below
    std::size_t m_unfinished = 0;         // queued or running
    std::size_t m_idle = 0;               // threads waiting for a task
    bool m_ending = false;
    std::vector<std::thread> m_threads;
};

// The group a walk over one tree's folders hands its folders to. Creating or removing entries of one folder takes
// that folder's lock in the kernel, so folders go side by side, on at most four threads (past them, the file
// system's own locks leave little to gain) and no more than the usable processors. Each folder waiting for a
// thread holds descriptors open, so past 64 waiting the thread that lists a folder walks the one it found itself.
[[nodiscard]] WorkerGroup folder_walk_group(WorkerGroup::ThreadFrame frame = {});

} // namespace worker_group
