/*
 * Tries the Node.js candidates in order and returns the first that passes its probe, starts and is
 * assigned to a job; each failed step adds to a text that is returned only when no candidate is
 * left. With a keeper, the keeper is the spawned program and reports the process id of Node.js
 * over a socket pair; without one, Node.js is spawned directly. Our end of that pair and the mark
 * of the process tree then pass into the job.
 */
#include "gateway/runtime/gateway_launch.h"

#include "gateway/runtime/child_termination.h"
#include "gateway/runtime/exit_status.h"
#include "gateway/runtime/gateway_log.h"
#include "gateway/runtime/node_probe.h"
#include "support/str_cat.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <unistd.h>

namespace gateway_runtime {

namespace {
constexpr std::string_view KEEPER_NAME = "kelvo-gateway-keeper";
// Marks every process of one keeper's tree, so that what a killed keeper leaves to us can be told apart.
constexpr std::string_view TREE_MARK_VARIABLE = "KELVO_GATEWAY_TREE";
} // namespace

std::vector<std::pair<std::string, std::string>> gateway_child_environment(GatewayLaunchRequest const& request,
                                                                           std::string const& node_binary)
{
    std::vector<std::pair<std::string, std::string>> env;
    // An unset folder adds no variable at all, rather than an empty one.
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

std::optional<std::filesystem::path> find_gateway_keeper(std::optional<std::filesystem::path> const& executable)
{
    if (!executable)
        return std::nullopt;
    auto const folder = executable->parent_path();
    // The executable's own folder goes first, then the one above: for `/opt/app/bin/main` that is
    // `/opt/app/bin`, then `/opt/app`.
    for (auto const& candidate : {folder / KEEPER_NAME, folder.parent_path() / KEEPER_NAME}) {
        std::error_code error;
        // The `error` argument makes a missing or unreadable path count as no match instead of
        // throwing.
        if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

namespace {

struct StartedChild {
    std::optional<platform_process::ChildProcess> child;
    platform_process::PipeEnd control; // the backend's end of the keeper's channel; closed without a keeper
    std::int32_t gateway_pid = 0;
    platform_process::InheritedTree tree; // with a keeper
};

// A mark no other tree of this or another backend carries.
std::string next_tree_mark()
{
    // The process id separates backends running at once, the counter the launches of one backend:
    // the third launch of process 4210 gets `4210-3`. Being atomic, the counter gives no number
    // twice.
    static std::atomic<std::uint64_t> s_launches{0};
    return str_cat(::getpid(), "-", s_launches.fetch_add(1) + 1);
}

// The Node.js process id the keeper reports once Node.js runs; none when the keeper ends or says nothing in time.
std::optional<std::int32_t> reported_gateway_pid(int control, std::chrono::milliseconds limit)
{
    // The report is the raw bytes of a `pid_t`. A stream socket may deliver them in parts, so
    // `got` counts what has arrived and the next read continues behind it.
    pid_t pid = 0;
    std::size_t got = 0;
    // One deadline covers all the parts, so a report that trickles in cannot stretch the wait.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (got < sizeof pid) {
        // Rounded up, so that a remaining 0.4 ms is still waited for as 1 ms and not taken for 0,
        // which means the time is over.
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        platform_process::WaitItem const items[] = {{.fd = control, .write = false}};
        if (left.count() <= 0)
            return std::nullopt;
        auto ready = platform_process::wait_ready(items, left);
        if (!ready || !(*ready)[0])
            return std::nullopt;
        ssize_t const read = ::recv(control, reinterpret_cast<char*>(&pid) + got, sizeof pid - got, MSG_DONTWAIT);
        // Nothing was lost in these two cases, so the wait is taken up again with the time that is
        // left.
        if (read < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Zero means that the other end was closed before the whole number came; part of a number
        // is never used.
        if (read <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(read);
    }
    // Only a number above 1 can name the child: to `kill()`, 0 and negative numbers mean groups,
    // and 1 is the init process.
    return pid > 1 ? std::optional<std::int32_t>(pid) : std::nullopt;
}

std::expected<StartedChild, SystemError> start_child(GatewayLaunchRequest const& request, std::string const& node,
                                                     GatewayRuntimeTimings const& timings)
{
    platform_process::SpawnRequest spawn{
        .program = node,
        .args = {request.script.string()},
        .env = gateway_child_environment(request, node),
    };
    StartedChild started;
    platform_process::PipeEnd keeper_end;
    if (request.keeper) {
        int ends[2];
        // Close-on-exec keeps both ends out of unrelated programs started meanwhile; `pass_fd`
        // below names the one end meant for the keeper.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return std::unexpected(SystemError{"socketpair", errno});
        started.control = platform_process::PipeEnd(ends[0]);
        keeper_end = platform_process::PipeEnd(ends[1]);
        // These replace the arguments for a direct start: if the keeper's end is descriptor 7, it
        // gets `7`, the Node.js binary and the script.
        spawn.args = {std::to_string(ends[1]), node, request.script.string()};
        spawn.program = request.keeper->string();
        spawn.pass_fd = ends[1];
        auto mark = next_tree_mark();
        spawn.env.emplace_back(TREE_MARK_VARIABLE, mark);
        // Kept in the `NAME=value` form that an entry has in a process's environment.
        started.tree.mark = str_cat(TREE_MARK_VARIABLE, "=", mark);
    }
    auto child = platform_process::spawn_process(spawn);
    if (!child)
        return std::unexpected(std::move(child.error()));
    started.child = std::move(*child);
    started.gateway_pid = started.child->pid();
    if (started.control.is_open()) {
        // Our copy of the keeper's end has to go before the wait: while it is open, a keeper that
        // dies would not show as end of stream, and the wait would use up its whole limit.
        keeper_end.close();
        auto reported = reported_gateway_pid(started.control.fd(), timings.node_probe);
        // A missing report does not fail the launch: the id stays that of the keeper and the group
        // stays 0. If 5120 is reported, both become 5120.
        started.gateway_pid = reported.value_or(started.gateway_pid);
        started.tree.group = reported.value_or(0); // Node.js leads a group of its own
    }
    return started;
}

} // namespace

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
    // NB: Most candidates are guesses at where a Node.js may live, so failed probes are only news when no
    // candidate works: then each gets its warning. A working one gets one record.
    std::vector<std::string> attempts;
    std::vector<std::string> failed_probes;
    for (auto const& candidate : candidates) {
        auto version = probe_node_binary(candidate, timings);
        if (!version) {
            failed_probes.push_back(str_cat("Gateway Node candidate failed startup probe node=", candidate, " error=",
                                            version.error()));
            attempts.push_back(str_cat(candidate, " probe -> ", version.error()));
            continue;
        }
        log_info(str_cat("Gateway Node candidate passed startup probe node=", candidate, " version=", *version));

        auto started = start_child(request, candidate, timings);
        if (!started) {
            attempts.push_back(str_cat(candidate, " -> ", started.error().message()));
            continue;
        }
        auto& child = started->child;
        // The child stays in `started` while the channel and the tree move into the job, so it can
        // still be ended below if the assignment fails.
        auto job = started->control.is_open() ? GatewayJob::assign_keeper(*child, std::move(started->control),
                                                                                   std::move(started->tree))
                                               : GatewayJob::assign(*child);
        if (!job) {
            // The child is already running here, so it is ended and reaped before the next
            // candidate is tried. Its exit status, or the reason the cleanup failed, goes into the
            // attempt's text.
            auto cleanup = terminate_and_reap_child(*child, nullptr, "gateway_job_assignment", timings);
            auto cleanup_text = cleanup ? format_exit_status(*cleanup) : cleanup.error();
            attempts.push_back(str_cat(candidate, " job assignment -> ", job.error(), "; cleanup=", cleanup_text));
            continue;
        }
        return GatewayLaunch{.child = std::move(*child),
                             .job = std::move(*job),
                             .node_binary = candidate,
                             .gateway_pid = started->gateway_pid};
    }
    // Reached only when no candidate was returned. One that passed its probe but failed later gets
    // no warning here; it appears in the returned text alone.
    for (auto const& failed : failed_probes)
        log_warn(failed);
    return std::unexpected(
        str_cat("failed to start Gateway with any healthy node binary. Tried: ", join(attempts, "; ")));
}

} // namespace gateway_runtime
