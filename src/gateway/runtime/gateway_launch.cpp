#include "gateway/runtime/gateway_launch.h"

#include "gateway/runtime/child_termination.h"
#include "gateway/runtime/exit_status.h"
#include "gateway/runtime/gateway_log.h"
#include "gateway/runtime/node_probe.h"
#include "support/str_cat.h"

namespace gateway_runtime {

std::vector<std::pair<std::string, std::string>> gateway_child_environment(GatewayLaunchRequest const& request,
                                                                           std::string const& node_binary)
{
    std::vector<std::pair<std::string, std::string>> env;
    if (request.app_home)
        env.emplace_back("KELVO_APP_HOME", *request.app_home);
    if (request.log_dir)
        env.emplace_back("KELVO_LOG_DIR", *request.log_dir);
    if (request.skills_root) {
        env.emplace_back("KELVO_BUNDLED_SKILLS_ROOT", *request.skills_root);
        env.emplace_back("KELVO_GATEWAY_BUNDLED_SKILLS_ROOT", *request.skills_root);
    }
    env.emplace_back("KELVO_NODE_BINARY", node_binary);
    env.emplace_back("KELVO_GATEWAY_TEMPLATE_EXECUTION_HOST", "1");
    return env;
}

static std::string join(std::vector<std::string> const& texts, std::string_view separator)
{
    std::string joined;
    for (auto const& text : texts) {
        if (!joined.empty())
            joined.append(separator);
        joined.append(text);
    }
    return joined;
}

std::expected<GatewayLaunch, std::string> spawn_gateway_process(GatewayLaunchRequest const& request,
                                                                std::vector<std::string> const& candidates,
                                                                GatewayRuntimeTimings const& timings)
{
    std::vector<std::string> attempts;
    for (auto const& candidate : candidates) {
        auto version = probe_node_binary(candidate, timings);
        if (!version) {
            log_warn(str_cat("Gateway Node candidate failed startup probe node=", candidate, " error=", version.error()));
            attempts.push_back(str_cat(candidate, " probe -> ", version.error()));
            continue;
        }
        log_info(str_cat("Gateway Node candidate passed startup probe node=", candidate, " version=", *version));

        auto child = platform_process::spawn_process(platform_process::SpawnRequest{
            .program = candidate,
            .args = {request.script.string()},
            .env = gateway_child_environment(request, candidate),
        });
        if (!child) {
            attempts.push_back(str_cat(candidate, " -> ", child.error().message()));
            continue;
        }
        auto job = GatewayJob::assign(*child);
        if (!job) {
            auto cleanup = terminate_and_reap_child(*child, nullptr, "gateway_job_assignment", timings);
            auto cleanup_text = cleanup ? format_exit_status(*cleanup) : cleanup.error();
            attempts.push_back(str_cat(candidate, " job assignment -> ", job.error(), "; cleanup=", cleanup_text));
            continue;
        }
        return GatewayLaunch{.child = std::move(*child), .job = std::move(*job), .node_binary = candidate};
    }
    return std::unexpected(
        str_cat("failed to start Gateway with any healthy node binary. Tried: ", join(attempts, "; ")));
}

} // namespace gateway_runtime
