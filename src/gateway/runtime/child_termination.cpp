#include "gateway/runtime/child_termination.h"

#include "gateway/runtime/exit_status.h"
#include "gateway/runtime/gateway_log.h"
#include "platform/process.h"
#include "runtime/blocking_scope.h"
#include "support/str_cat.h"

#include <optional>

namespace gateway_runtime {

std::expected<void, std::string> terminate_unmanaged_child_tree(platform_process::ChildProcess& child)
{
    if (child.is_reaped()) {
        auto killed = child.kill();
        if (!killed)
            return std::unexpected(killed.error().message());
        return {};
    }
    auto tree = platform_process::kill_process_tree(child.pid());
    if (tree)
        return {};
    auto failure = str_cat("taskkill tree failed: ", tree.error().message());
    auto fallback = child.kill();
    if (!fallback)
        return std::unexpected(str_cat(failure, "; fallback kill failed: ", fallback.error().message()));
    return std::unexpected(std::move(failure));
}

static std::expected<void, std::string> empty_job(GatewayJob const* job, std::string_view stage,
                                                  GatewayRuntimeTimings const& timings)
{
    if (!job)
        return {};
    auto waited = job->wait_until_empty(timings.job_empty, timings.job_poll);
    if (!waited)
        return std::unexpected(str_cat(stage, " ", waited.error()));
    return {};
}

std::expected<platform_process::ExitStatus, std::string>
terminate_and_reap_child(platform_process::ChildProcess& child, GatewayJob const* job, std::string_view stage,
                         GatewayRuntimeTimings const& timings)
{
    auto status = child.try_wait();
    if (!status)
        return std::unexpected(str_cat(stage, " child status check failed: ", status.error().message()));
    if (*status) {
        if (job) {
            // Whatever the child left running in its job ends with it.
            if (auto terminated = job->terminate_job(); !terminated)
                return std::unexpected(str_cat(stage, " ", terminated.error()));
        }
        if (auto emptied = empty_job(job, stage, timings); !emptied)
            return std::unexpected(std::move(emptied.error()));
        return **status;
    }

    std::optional<std::string> kill_error;
    if (job) {
        if (auto terminated = job->terminate_job(); !terminated)
            kill_error = std::move(terminated.error());
    } else if (auto terminated = terminate_unmanaged_child_tree(child); !terminated) {
        kill_error = std::move(terminated.error());
    }

    std::expected<std::optional<platform_process::ExitStatus>, SystemError> reaped;
    {
        runtime::BlockingScope waiting;
        reaped = child.wait_for(timings.child_reap);
    }
    if (!reaped)
        return std::unexpected(str_cat(stage, " child reap failed: ", reaped.error().message()));
    if (!*reaped)
        return std::unexpected(str_cat(stage, " child reap timed out"));
    if (kill_error)
        log_warn(str_cat("Gateway child kill reported an error but wait reaped it stage=", stage, " error=",
                         *kill_error, " status=", format_exit_status(**reaped)));
    if (auto emptied = empty_job(job, stage, timings); !emptied)
        return std::unexpected(std::move(emptied.error()));
    return **reaped;
}

} // namespace gateway_runtime
