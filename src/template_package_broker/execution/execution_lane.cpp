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

// NB: A turn passed while this thread already passes one (a start that a shutting-down runtime refused, whose turn
// comes straight back) is taken by the loop below, so a long line refused at shutdown never deepens the stack.
thread_local std::size_t t_turns_to_pass = 0;
thread_local bool t_passing = false;

// The turn of an execution that ended passes to the first waiting one, else the lane has one running less.
void pass_turn()
{
    ++t_turns_to_pass;
    if (t_passing)
        return;
    t_passing = true;
    while (t_turns_to_pass > 0) {
        --t_turns_to_pass;
        std::optional<Waiting> next;
        {
            auto& shared = lane();
            std::lock_guard lock(shared.mutex);
            if (shared.waiting.empty()) {
                --shared.running;
                continue;
            }
            next = std::move(shared.waiting.front());
            shared.waiting.pop_front();
        }
        start(*next->runtime, std::move(next->execution));
    }
    t_passing = false;
}

// One running execution's place in the lane. It passes on when the task that holds it is destroyed: after the
// execution ran, and also when a shutting-down runtime drops the task unrun, which would otherwise keep the place
// taken for good.
class Turn {
public:
    Turn() = default;
    Turn(Turn&& other) noexcept : m_held(std::exchange(other.m_held, false)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn()
    {
        if (m_held)
            pass_turn();
    }

private:
    bool m_held = true;
};

void start(runtime::Runtime& runtime, runtime::Task execution)
{
    // Safe: the runtime outlives its tasks, and a waiting execution is started only on the runtime it came from.
    runtime.spawn([execution = std::move(execution), turn = Turn {}]() mutable {
        // NB: The edge of a worker thread: the execution answers its own failures.
        try {
            execution();
        } catch (...) {
        }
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
