// Gateway and probe children as real processes: the Node.js probe, the launch over the candidate list, the
// process-group job, and terminating and reaping with or without it.
#include "gateway/runtime/child_termination.h"
#include "gateway/runtime/gateway_launch.h"
#include "gateway/runtime/node_probe.h"
#include "gateway/runtime/process_job.h"
#include "platform/process_handle.h"

#include "gateway_test_support.h"

#include <gtest/gtest.h>

using namespace gateway_runtime;
using namespace gateway_test;

namespace {

GatewayRuntimeTimings short_timings()
{
    GatewayRuntimeTimings timings;
    timings.node_probe = 1500ms;
    timings.child_reap = 3s;
    timings.job_empty = 3s;
    timings.job_poll = 5ms;
    return timings;
}

platform_process::ChildProcess spawn_shell(std::string const& script,
                                           platform_process::ProcessGroup group = platform_process::ProcessGroup::Own)
{
    auto child = platform_process::spawn_process(platform_process::SpawnRequest{
        .program = "/bin/sh",
        .args = {"-c", script},
        .env = {},
        .stdin_stream = platform_process::ChildStream::Null,
        .stdout_stream = platform_process::ChildStream::Null,
        .stderr_stream = platform_process::ChildStream::Null,
        .group = group,
    });
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
}

} // namespace

TEST(ProbeNodeBinary, AcceptsOnlyAVersionLineFromAProgramThatExitsZero)
{
    TempDir temp;
    struct Row {
        char const* name;
        char const* body;
        std::string expected; // the version, or the start of the error
        bool passes;
    };
    std::vector<Row> const rows = {
        {"a real version", "echo v20.11.1", "v20.11.1", true},
        {"only the first of two lines", "printf 'v1.2.3\\r\\nsecond line\\n'", "v1.2.3", true},
        {"blanks around the version", "echo '  v8.0.0  '", "v8.0.0", true},
        {"no leading v", "echo 20.11.1", "version command returned an invalid Node version", false},
        {"nothing printed", "exit 0", "version command returned an invalid Node version", false},
        {"only a v", "echo v", "version command returned an invalid Node version", false},
        {"a version but exit code 1", "echo v20.11.1; exit 1", "version command exited with exitCode=1 signal=unsupported",
         false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const program = write_program(temp / "node-stand-in", row.body);
        auto probed = probe_node_binary(program.string(), short_timings());
        if (row.passes) {
            ASSERT_TRUE(probed) << probed.error();
            EXPECT_EQ(*probed, row.expected);
        } else {
            ASSERT_FALSE(probed);
            EXPECT_EQ(probed.error(), row.expected);
        }
    }

    auto real = probe_node_binary(node_path(), short_timings());
    ASSERT_TRUE(real) << real.error();
    EXPECT_TRUE(real->starts_with("v"));

    auto missing = probe_node_binary((temp / "no-such-node").string(), short_timings());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "spawn failed: execve: No such file or directory");
}

TEST(ProbeNodeBinary, AHangingCandidateIsKilledWithItsTreeAtTheLimit)
{
    TempDir temp;
    auto const pid_file = temp / "pids";
    auto const program = write_program(temp / "hangs", "sleep 300 & echo $$ $! > " + pid_file.string() + "; wait");
    auto timings = short_timings();
    timings.node_probe = 300ms;
    auto probed = probe_node_binary(program.string(), timings);
    ASSERT_FALSE(probed);
    ASSERT_TRUE(wait_until([&] { return read_file(pid_file).find(' ') != std::string::npos; }));
    std::istringstream pids(read_file(pid_file));
    std::int64_t shell_pid = 0;
    std::int64_t sleeper_pid = 0;
    pids >> shell_pid >> sleeper_pid;
    EXPECT_EQ(probed.error(), "timed out after 300ms (pid=" + std::to_string(shell_pid) + " terminated and reaped)");
    EXPECT_TRUE(process_is_gone(shell_pid));
    EXPECT_TRUE(wait_until([&] { return process_is_gone(sleeper_pid); }));
}

TEST(SpawnGatewayProcess, TriesTheCandidatesInOrderAndListsEveryFailure)
{
    TempDir temp;
    auto const bad_version = write_program(temp / "old-node", "echo 12");
    GatewayLaunchRequest const request{.script = fake_gateway_script(),
                                       .app_home = std::nullopt,
                                       .log_dir = std::nullopt,
                                       .skills_root = std::nullopt};

    auto none = spawn_gateway_process(request, {}, short_timings());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "failed to start Gateway with any healthy node binary. Tried: ");

    auto all_bad = spawn_gateway_process(request, {bad_version.string(), (temp / "nothing").string()}, short_timings());
    ASSERT_FALSE(all_bad);
    EXPECT_EQ(all_bad.error(), "failed to start Gateway with any healthy node binary. Tried: " + bad_version.string() +
                                   " probe -> version command returned an invalid Node version; " +
                                   (temp / "nothing").string() +
                                   " probe -> spawn failed: execve: No such file or directory");

    ScopedEnv env;
    env.set("FAKE_GATEWAY_RECORD", (temp / "record.jsonl").string());
    env.set("FAKE_GATEWAY_SCRIPT", (temp / "script.json").string());
    write_file(temp / "script.json", R"({"ready": false})");
    for (auto name : {"KELVO_APP_HOME", "KELVO_LOG_DIR", "KELVO_BUNDLED_SKILLS_ROOT", "KELVO_GATEWAY_BUNDLED_SKILLS_ROOT"})
        env.unset(name);
    auto launch = spawn_gateway_process(request, {bad_version.string(), node_path()}, short_timings());
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(launch->node_binary, node_path());
    EXPECT_EQ(launch->job.group(), launch->child.pid());
    EXPECT_EQ(launch->gateway_pid, launch->child.pid());
    ASSERT_TRUE(wait_until([&] { return !records_of_kind(temp / "record.jsonl", "start").empty(); }));
    auto const start = records_of_kind(temp / "record.jsonl", "start")[0];
    EXPECT_EQ(start["env"], (Json{{"KELVO_NODE_BINARY", node_path()}, {"KELVO_GATEWAY_TEMPLATE_EXECUTION_HOST", "1"}}));
    auto ended = terminate_and_reap_child(launch->child, &launch->job, "test", short_timings());
    ASSERT_TRUE(ended) << ended.error();
}

TEST(SpawnGatewayProcess, UnderTheKeeperNodeRunsOneLevelDownAndTheJobEndsBoth)
{
    TempDir temp;
    ScopedEnv env;
    env.set("FAKE_GATEWAY_RECORD", (temp / "record.jsonl").string());
    env.set("FAKE_GATEWAY_SCRIPT", (temp / "script.json").string());
    write_file(temp / "script.json", R"({"ready": false, "onStart": [{"daemon": true}]})");
    GatewayLaunchRequest const request{.script = fake_gateway_script(),
                                       .keeper = fs::path(KELVO_BINARY_DIR) / "kelvo-gateway-keeper"};
    EXPECT_EQ(find_gateway_keeper(fs::path(KELVO_BINARY_DIR) / "tools" / "kelvo-invoke"), request.keeper);
    EXPECT_EQ(find_gateway_keeper(temp / "bin" / "kelvo"), std::nullopt);

    auto launch = spawn_gateway_process(request, {node_path()}, short_timings());
    ASSERT_TRUE(launch) << launch.error();
    ASSERT_TRUE(wait_until([&] { return !records_of_kind(temp / "record.jsonl", "grandchild").empty(); }));
    auto const node = records_of_kind(temp / "record.jsonl", "start")[0]["pid"].get<std::int64_t>();
    auto const daemon = records_of_kind(temp / "record.jsonl", "grandchild")[0]["child"].get<std::int64_t>();
    EXPECT_NE(node, launch->child.pid());
    EXPECT_EQ(launch->gateway_pid, node) << "the Gateway is known by its own process";
    EXPECT_EQ(launch->job.active_processes(), 3u) << "the keeper, node and the daemon";
    auto ended = terminate_and_reap_child(launch->child, &launch->job, "test", short_timings());
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->signal, 9);
    EXPECT_TRUE(process_is_gone(node));
    EXPECT_TRUE(process_is_gone(daemon));
}

TEST(GatewayChildEnvironment, SetsTheKnownFoldersInOrder)
{
    GatewayLaunchRequest const request{
        .script = "/gw/stdio.js", .app_home = "/home/u/.kelvo", .log_dir = "/home/u/.kelvo/logs", .skills_root = "/s"};
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(gateway_child_environment(request, "node"),
              (Pairs{{"KELVO_APP_HOME", "/home/u/.kelvo"},
                     {"KELVO_LOG_DIR", "/home/u/.kelvo/logs"},
                     {"KELVO_BUNDLED_SKILLS_ROOT", "/s"},
                     {"KELVO_GATEWAY_BUNDLED_SKILLS_ROOT", "/s"},
                     {"KELVO_NODE_BINARY", "node"},
                     {"KELVO_GATEWAY_TEMPLATE_EXECUTION_HOST", "1"}}));
}

TEST(TerminateAndReapChild, AChildThatAlreadyExitedIsReportedAsItExited)
{
    auto child = spawn_shell("exit 0");
    ASSERT_TRUE(wait_until([&] {
        auto status = child.try_wait();
        return status && *status;
    }));
    auto ended = terminate_and_reap_child(child, nullptr, "test", short_timings());
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->code, 0);
}

TEST(TerminateAndReapChild, TheJobEndsTheChildAndEverythingItStarted)
{
    // The second sleeper leaves the group (as a daemon does) and is still counted and ended with the job.
    auto child = spawn_shell("sleep 300 & setsid sleep 300 & wait");
    auto job = GatewayJob::assign(child);
    ASSERT_TRUE(job) << job.error();
    ASSERT_TRUE(wait_until([&] { return job->active_processes().value_or(0) == 3; }));
    auto ended = terminate_and_reap_child(child, &*job, "test", short_timings());
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->signal, 9);
    EXPECT_EQ(job->active_processes(), 0u);
}

TEST(TerminateAndReapChild, WithoutAJobTheProcessTreeIsKilled)
{
    TempDir temp;
    auto const pid_file = temp / "pid";
    auto child = spawn_shell("sleep 300 & echo $! > " + pid_file.string() + "; wait", platform_process::ProcessGroup::Inherit);
    ASSERT_TRUE(wait_until([&] { return read_file(pid_file).find('\n') != std::string::npos; }));
    auto const sleeper = std::stoll(read_file(pid_file));
    auto ended = terminate_and_reap_child(child, nullptr, "test", short_timings());
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->signal, 9);
    EXPECT_TRUE(wait_until([&] { return process_is_gone(sleeper); }));
}

TEST(GatewayJob, AssignNeedsALiveChildLeadingItsOwnGroup)
{
    auto shared_group = spawn_shell("sleep 300", platform_process::ProcessGroup::Inherit);
    auto refused = GatewayJob::assign(shared_group);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("assign Gateway process to Job Object failed: ")) << refused.error();
    ASSERT_TRUE(shared_group.kill());

    auto reaped = spawn_shell("exit 0");
    ASSERT_TRUE(reaped.wait_for(5s));
    auto gone = GatewayJob::assign(reaped);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Gateway process handle is unavailable");
}

TEST(GatewayJob, WaitingForAJobThatDoesNotEmptyTimesOut)
{
    auto child = spawn_shell("sleep 300");
    auto job = GatewayJob::assign(child);
    ASSERT_TRUE(job);
    auto waited = job->wait_until_empty(30ms, 5ms);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), "Gateway Job Object process cleanup timed out");
    ASSERT_TRUE(job->terminate_job());
    EXPECT_TRUE(child.wait_for(5s));
}

TEST(GatewayJob, ReleasingTheJobEndsWhatIsLeftInIt)
{
    TempDir temp;
    auto const pid_file = temp / "pid";
    auto child = spawn_shell("sleep 300 & echo $! > " + pid_file.string() + "; wait");
    ASSERT_TRUE(wait_until([&] { return read_file(pid_file).find('\n') != std::string::npos; }));
    auto const sleeper = std::stoll(read_file(pid_file));
    {
        auto job = GatewayJob::assign(child);
        ASSERT_TRUE(job);
    }
    EXPECT_TRUE(wait_until([&] { return process_is_gone(sleeper); }));
    auto status = child.wait_for(5s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, 9);
}

// A leader's handle says it exists while its number is its own: running, or ended and not yet reaped.
TEST(ProcessHandle, ALeaderExistsUntilItIsReaped)
{
    auto child = spawn_shell("read line");
    auto handle = platform_process::ProcessHandle::open(child.pid());
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_EQ(handle->exists(), true) << "running";
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return process_is_gone(child.pid()); }));
    EXPECT_EQ(handle->exists(), true) << "ended, not reaped";
    ASSERT_TRUE(child.wait_for(5s));
    EXPECT_EQ(handle->exists(), false) << "reaped";
}

// The leader was reaped and its number went to another process, which leads a group with a child of its own (a
// seam pairs that number with the reaped leader's handle). Terminating, counting and releasing the job signal
// neither that process nor its group nor its child.
TEST(GatewayJob, ALeaderNumberHandedOutAgainIsNeverSignalled)
{
    TempDir temp;
    auto const pid_file = temp / "pid";
    auto other = spawn_shell("sleep 300 & echo $! > " + pid_file.string() + "; wait");
    ASSERT_TRUE(wait_until([&] { return read_file(pid_file).find('\n') != std::string::npos; }));
    auto const others_child = std::stoll(read_file(pid_file));

    auto leader = spawn_shell("exit 0");
    auto handle = platform_process::ProcessHandle::open(leader.pid());
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(leader.wait_for(5s));
    {
        auto job = GatewayJob::of_group(other.pid(), std::move(*handle));
        EXPECT_EQ(job.active_processes(), 0u);
        EXPECT_TRUE(job.terminate_job());
        EXPECT_TRUE(job.wait_until_empty(1s, 5ms));
    }
    auto still = other.try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still) << "the process that has the number was killed";
    EXPECT_FALSE(process_is_gone(others_child)) << "its child was killed";
    ASSERT_TRUE(platform_process::kill_process_group(other.pid()));
    EXPECT_TRUE(other.wait_for(5s));
}

TEST(SpawnProcess, AChildDiesWithTheThreadThatStartedIt)
{
    std::optional<platform_process::ChildProcess> child;
    std::thread spawner([&] { child.emplace(spawn_shell("sleep 300")); });
    spawner.join();
    ASSERT_TRUE(child);
    auto status = child->wait_for(10s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, 9);
}
