#include "gateway/commands/retired_commands.h"

#include "gateway/commands/legacy_bridges.h"
#include "gateway/runtime/runtime_state.h"

#include <array>
#include <string_view>

namespace gateway_commands {

namespace {

constexpr std::string_view JOBS_REASON = "Jobs runtime is disabled until a Gateway scheduler/job plan is implemented.";

CommandResult refuse(CommandContext& context, std::string_view domain, std::string_view legacy_method,
                     std::string_view reason)
{
    return command_failure(dispatch_disabled_legacy_bridge(domain, legacy_method, reason,
                                                           context.state<gateway_runtime::GatewayRuntimeState>()));
}

CommandResult create_job(CommandContext& context) { return refuse(context, "jobs", "createJob", JOBS_REASON); }
CommandResult list_jobs(CommandContext& context) { return refuse(context, "jobs", "listJobs", JOBS_REASON); }
CommandResult delete_job(CommandContext& context) { return refuse(context, "jobs", "deleteJob", JOBS_REASON); }
CommandResult toggle_job(CommandContext& context) { return refuse(context, "jobs", "toggleJob", JOBS_REASON); }

CommandResult install_git(CommandContext& context)
{
    return refuse(context, "git-worktree", "installGit",
                  "Git installation is disabled until a Gateway dependency policy plan is implemented.");
}

CommandResult select_workspace_folders(CommandContext& context)
{
    return refuse(
        context, "workspace-scan", "selectWorkspaceFolders",
        "Workspace folder selection is disabled until a Gateway privacy and workspace scan plan is implemented.");
}

CommandResult python_runtime_warmup(CommandContext& context)
{
    return refuse(context, "python-runtime-status", "pythonRuntimeWarmup",
                  "Python runtime warmup legacy command is disabled; use runtime.deps.ensure with an explicit Python "
                  "lane plan.");
}

} // namespace

CommandBindings retired_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "create_job", .body = create_job},
        CommandBinding{.name = "list_jobs", .body = list_jobs},
        CommandBinding{.name = "delete_job", .body = delete_job},
        CommandBinding{.name = "toggle_job", .body = toggle_job},
        CommandBinding{.name = "install_git", .body = install_git},
        CommandBinding{.name = "select_workspace_folders", .body = select_workspace_folders},
        CommandBinding{.name = "python_runtime_warmup", .body = python_runtime_warmup},
    };
    return BINDINGS;
}

} // namespace gateway_commands
