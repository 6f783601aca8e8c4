/*
 * Runs a builder on a separate thread with a fixed stack size and turns each way it can fail into
 * a value. The caller's stack holds the job that both threads use; the join hands it back, so no
 * lock is needed. A second function turns a failure into a line on standard error and an exit
 * code.
 */
#include "app/run/context_thread.h"

#include "logging/stderr_line.h"
#include "support/str_cat.h"
#include "support/system_error.h"

#include <pthread.h>

#include <exception>
#include <optional>

namespace app_run {

namespace {

struct ContextJob {
    ContextBuilder build;
    // Empty until the thread has stored an outcome; then either the context or the builder's error
    // text.
    std::optional<std::expected<app_context::AppContext, std::string>> result;
};

} // namespace

static void* build_context(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    pthread_setname_np(pthread_self(), "app-context");
    // An exception that left a thread's start function would terminate the process, so both
    // handlers turn it into an error result.
    try {
        job->result = job->build();
    } catch (std::exception const& error) {
        job->result = std::unexpected(std::string(error.what()));
    } catch (...) {
        job->result = std::unexpected(std::string("unknown failure"));
    }
    return nullptr;
}

std::expected<app_context::AppContext, ContextFailure> build_context_on_thread(ContextBuilder build)
{
    ContextJob job { .build = std::move(build), .result = std::nullopt };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_BYTES);
    pthread_t thread {};
    // The error number is the return value, not errno.
    int created = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0)
        return std::unexpected(ContextFailure { .kind = ContextFailureKind::ThreadNotCreated,
            .message = str_cat("unable to create thread with 8MiB stack: ", system_error_text(created)) });
    // The thread writes into the local job, so this function must not return before the join.
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result)
        return std::unexpected(ContextFailure { .kind = ContextFailureKind::Panicked,
            .message = job.result ? job.result->error() : std::string("no result") });
    return std::move(**job.result);
}

int report_context_failure(ContextFailure const& failure)
{
    if (failure.kind == ContextFailureKind::ThreadNotCreated) {
        logging::write_stderr_line(str_cat("kelvo: ", failure.message));
        return 1;
    }
    logging::write_stderr_line(str_cat("kelvo: the generated application context panicked during creation: ", failure.message));
    return 101;
}

} // namespace app_run
