// A lane of tasks that run one at a time, in the order they were posted, on the runtime's blocking pool. Work
// that reads or changes one shared thing goes through one lane, so a later call never overtakes an earlier one;
// a task that waits (a keyring prompt) holds up its own lane and nothing else, and an idle lane holds no thread.
// Thread-safe: any thread may post, and posting never waits for the lane.
#pragma once

#include "runtime/task.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace runtime {

class Runtime;

class OrderedLane {
public:
    explicit OrderedLane(Runtime& runtime)
        : m_runtime(runtime)
    {
    }

    // Waits for the lane's queue to run out, so a drain never outlives the lane.
    ~OrderedLane();

    OrderedLane(OrderedLane const&) = delete;
    OrderedLane& operator=(OrderedLane const&) = delete;

    // Queues the task behind the lane's earlier ones and returns at once. Once the blocking pool refuses work
    // (the runtime is shutting down), the queue runs on the posting thread instead, so every task runs once.
    void post(Task task);

private:
    // Runs queued tasks until the queue is empty; one drain at a time.
    void drain();

    Runtime& m_runtime;
    std::mutex m_mutex;
    std::condition_variable m_drained;
    std::deque<Task> m_queue;
    bool m_draining = false;
};

} // namespace runtime
