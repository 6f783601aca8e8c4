#include "template_package_broker/execution/execution_lane.h"

#include "runtime/runtime.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace template_package_broker::execution {

namespace {

struct Waiting {
    runtime::Runtime* runtime;
    runtime::Task execution;
};

struct Lane {
    std::mutex mutex;
    std::size_t running = 0;
    std::deque<Waiting> waiting;
};

// NB: Never destroyed, so an execution still waiting at exit is never run or freed by a static destructor.
Lane& lane()
{
    static auto* const shared = new Lane;
    return *shared;
}

void start(runtime::Runtime& runtime, runtime::Task execution);

// The turn of an execution that ended passes to the first waiting one, else the lane has one running less.
void pass_turn()
{
    std::optional<Waiting> next;
    {
        auto& shared = lane();
        std::lock_guard lock(shared.mutex);
        if (shared.waiting.empty()) {
            --shared.running;
            return;
        }
        next = std::move(shared.waiting.front());
        shared.waiting.pop_front();
    }
    start(*next->runtime, std::move(next->execution));
}

void start(runtime::Runtime& runtime, runtime::Task execution)
{
    // Safe: the runtime outlives its tasks, and a waiting execution is started only on the runtime it came from.
    runtime.spawn([execution = std::move(execution)]() mutable {
        // NB: The edge of a worker thread: the execution answers its own failures; the turn passes in any case.
        try {
            execution();
        } catch (...) {
        }
        pass_turn();
    });
}

} // namespace

void run_in_execution_lane(runtime::Runtime& runtime, runtime::Task execution)
{
    {
        auto& shared = lane();
        std::lock_guard lock(shared.mutex);
        if (shared.running >= EXECUTION_SHARE) {
            shared.waiting.push_back(Waiting{.runtime = &runtime, .execution = std::move(execution)});
            return;
        }
        ++shared.running;
    }
    start(runtime, std::move(execution));
}

ExecutionLaneCounts execution_lane_counts()
{
    auto& shared = lane();
    std::lock_guard lock(shared.mutex);
    return {.running = shared.running, .waiting = shared.waiting.size()};
}

} // namespace template_package_broker::execution
