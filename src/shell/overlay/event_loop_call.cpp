#include "shell/overlay/event_loop_call.h"

#include "runtime/blocking_scope.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace cua_overlay {

namespace {

struct Job {
    std::move_only_function<void()> work;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

gboolean run_job(gpointer data)
{
    auto& job = **static_cast<std::shared_ptr<Job>*>(data);
    try {
        job.work();
    } catch (...) {
        // Window work reports failures through its results; an exception must not unwind through GLib.
    }
    return G_SOURCE_REMOVE;
}

// Runs when the source goes, whether it ran or the loop dropped it, so the waiter is always released.
void release_job(gpointer data)
{
    auto* holder = static_cast<std::shared_ptr<Job>*>(data);
    {
        std::lock_guard lock((*holder)->mutex);
        (*holder)->done = true;
    }
    (*holder)->finished.notify_all();
    delete holder;
}

} // namespace

void run_on_event_loop(std::move_only_function<void()> work)
{
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) {
        work();
        return;
    }
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    // NB: An explicit idle source rather than g_main_context_invoke, which would run GTK code on this thread
    // whenever it can acquire the context.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &run_job, new std::shared_ptr<Job>(job), &release_job);
    g_source_attach(source, context);
    g_source_unref(source);
    runtime::BlockingScope waiting;
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done; });
}

} // namespace cua_overlay
