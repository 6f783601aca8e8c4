// Stopping a child and collecting its exit status: the one routine behind every path that ends a Gateway or
// probe child. Blocking (waits for the exit and for the job to empty, each with its limit); the owning thread.
#pragma once

#include "gateway/runtime/process_job.h"
#include "gateway/runtime/timings.h"
#include "platform/spawn.h"

#include <expected>
#include <string>
#include <string_view>

namespace gateway_runtime {

// Kills the child (through its job when it has one, else its process tree), reaps it and, with a job, waits for
// the job to empty. A kill that reports an error is only logged once the child is reaped. Errors start with the
// stage: "{stage} child status check failed: ...", "{stage} child reap timed out", "{stage} child reap failed:
// ...", or the stage, a blank and the job's error.
[[nodiscard]] std::expected<platform_process::ExitStatus, std::string>
terminate_and_reap_child(platform_process::ChildProcess& child, GatewayJob const* job, std::string_view stage,
                         GatewayRuntimeTimings const& timings);

// Kills a child without a job together with everything it started; an error text when the tree kill failed
// (then the child itself is killed all the same, and "...; fallback kill failed: ..." when that fails too).
[[nodiscard]] std::expected<void, std::string> terminate_unmanaged_child_tree(platform_process::ChildProcess& child);

} // namespace gateway_runtime
