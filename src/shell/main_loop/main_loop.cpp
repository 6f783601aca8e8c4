/*
 * Runs work on the thread of GLib's default main context, either posted and forgotten or with the
 * caller waiting for its end. The wait hangs on the task's destruction, not on its return, so it
 * also ends when the task throws or is dropped unrun.
 */
#include "shell/main_loop/main_loop.h"

#include "runtime/blocking_scope.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace main_loop {

namespace {

gboolean run_task(gpointer data)
{
    try {
        (*static_cast<Task*>(data))();
    } catch (...) {
        // An exception must not unwind through GLib; the task reports its own failures.
    }
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<Task*>(data); }

struct Completion {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

// Held by the posted task: its end, after the work ran or when the loop dropped it, releases the waiter.
class CompletionSignal {
public:
    explicit CompletionSignal(std::shared_ptr<Completion> completion)
        : m_completion(std::move(completion))
    {
    }
    // Moving empties the source's pointer, so the signals left behind by moves release nobody
    // early.
    CompletionSignal(CompletionSignal&&) = default;
    CompletionSignal& operator=(CompletionSignal&&) = delete;
    ~CompletionSignal()
    {
        if (!m_completion)
            return;
        {
            std::lock_guard lock(m_completion->mutex);
            m_completion->done = true;
        }
        m_completion->finished.notify_all();
    }

private:
    std::shared_ptr<Completion> m_completion;
};

} // namespace

void post(Task task)
{
    GSource* source = g_idle_source_new();
    // Idle sources default to a lower priority; this one queues posted tasks level with ordinary
    // events.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &run_task, new Task(std::move(task)), &free_task);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

void run_and_wait(Task work)
{
    // The loop's own thread must run the work directly: waiting here would block the very loop
    // that has to run it.
    if (g_main_context_is_owner(g_main_context_default())) {
        work();
        return;
    }
    auto completion = std::make_shared<Completion>();
    post([signal = CompletionSignal(completion), work = std::move(work)]() mutable { work(); });
    runtime::BlockingScope waiting;
    std::unique_lock lock(completion->mutex);
    // The predicate covers work that finished before the wait began.
    completion->finished.wait(lock, [&] { return completion->done; });
}

} // namespace main_loop
