// stop_process through kelvo-invoke's real command table: a bash with two sleep children is ended whole, the ids it
// must not touch (0, the backend's own, one of its threads, the Gateway keeper) answer the error and leave the
// backend running, a bad id is the bridge's argument error.
#include "gateway/runtime/kelvo_invoke_process.h"
#include "platform/child_processes.h"
#include "support/json.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

std::string line(Json args) { return Json{{"cmd", "stop_process"}, {"args", std::move(args)}}.dump() + "\n"; }

TEST(StopProcessInvoke, EndsATreeAndRefusesWhatItMustNotKill)
{
    using namespace child_processes;
    pid_t const root = spawn_shell("exec bash -c 'sleep 60 & sleep 60 & wait'", NewGroup::No);
    ASSERT_GT(root, 0);
    ASSERT_TRUE(wait_until([&] { return count_named(tree_of(root), "sleep") == 2; }));
    auto const tree = tree_of(root);
    ASSERT_EQ(tree.size(), 3u);

    // $$ is the shell that exec turns into kelvo-invoke, so the third line names the backend itself. The last line
    // is answered only if the backend is still there after the refusals.
    std::string const script = "exec \"$0\" <<EOF\n" + line({{"pid", root}}) + line({{"pid", 0}})
        + "{\"cmd\":\"stop_process\",\"args\":{\"pid\":$$}}\n" + line({{"pid", -1}}) + line({{"pid", 1.5}})
        + "{\"cmd\":\"ping\"}\nEOF\n";
    test_support::TempDir const home("stop-process-home");
    auto const run = test_support::run_program({"/bin/sh", "-c", script, test_support::build_path("tools/kelvo-invoke")},
        {.env = {{"HOME", home.path().string()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}}, .unset_env = {"KELVO_DEBUG"}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::map<std::uint64_t, Json> answers;
    for (auto const& text : test_support::lines_of(run.out)) {
        auto value = Json::parse(text);
        if (value.contains("id"))
            answers[value["id"].get<std::uint64_t>()] = value;
    }
    ASSERT_EQ(answers.size(), 6u) << run.out << run.err;

    EXPECT_TRUE(answers.at(1).contains("ok") && answers.at(1)["ok"].is_null()) << answers.at(1);
    EXPECT_NE(run.err.find("Killed PID " + std::to_string(root) + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(reap_signal(root), SIGKILL);
    for (auto const& process : tree)
        EXPECT_TRUE(wait_until([&] { return is_gone(process.pid); })) << process.comm << " " << process.pid;

    auto const zero = answers.at(2)["error"].get<std::string>();
    EXPECT_TRUE(zero.starts_with("Failed to kill PID 0: ")) << zero;
    EXPECT_NE(run.err.find(zero + "\n"), std::string::npos) << run.err;
    auto const own = answers.at(3)["error"].get<std::string>();
    EXPECT_TRUE(own.starts_with("Failed to kill PID ") && own.find("our own process") != std::string::npos) << own;
    for (std::uint64_t const id : {4u, 5u}) {
        auto const text = answers.at(id)["error"].get<std::string>();
        EXPECT_TRUE(text.starts_with("invalid args `pid` for command `stop_process`: ")) << text;
    }
    EXPECT_EQ(answers.at(6)["ok"], "pong");
}

// A thread id of the backend (from /proc/PID/task) and the keeper that runs the Gateway: a signal to either would
// freeze the backend or orphan the Gateway's tree, so both are refused like the backend's own id.
TEST(StopProcessInvoke, RefusesABackendThreadAndTheGatewayKeeper)
{
    using namespace child_processes;
    gateway_test::TempDir home("stop-process-kept");
    gateway_test::KelvoInvokeProcess backend(home, gateway_test::demo_gateway_env(home.path() / "record.jsonl"));
    ASSERT_TRUE(backend.read_event("gateway:ready"));
    pid_t const pid = backend.pid();

    pid_t thread = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        pid_t const id = std::stoi(entry.path().filename().string());
        if (id != pid)
            thread = id;
    }
    ASSERT_GT(thread, 0) << "the backend runs more than one thread";
    pid_t keeper = 0;
    for (auto const& row : tree_of(pid)) {
        if (row.ppid == pid && row.comm.starts_with("kelvo-gateway"))
            keeper = row.pid;
    }
    ASSERT_GT(keeper, 0) << "the Gateway runs under its keeper";

    struct Row {
        char const* name;
        pid_t target;
        char const* reason;
    };
    for (auto const& row : {Row{"a thread of the backend", thread, "a thread of our own process"},
                            Row{"the Gateway keeper", keeper, "the process that keeps ours"}}) {
        SCOPED_TRACE(row.name);
        auto const answer = backend.call("stop_process", {{"pid", row.target}});
        ASSERT_TRUE(answer);
        auto const error = answer->value("error", "");
        EXPECT_TRUE(error.starts_with("Failed to kill PID " + std::to_string(row.target) + ": ")) << *answer;
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
        auto const state = read_stat(pid);
        ASSERT_TRUE(state);
        EXPECT_NE(state->state, 'T') << "the backend was stopped";
        EXPECT_EQ(read_stat(keeper).value_or(StatLine{}).pid, keeper) << "the keeper still runs";
        auto const pong = backend.call("ping", Json::object(), std::chrono::seconds(5));
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->value("ok", ""), "pong");
    }
}

} // namespace
