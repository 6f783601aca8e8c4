// stop_process through kelvo-invoke's real command table: a bash with two sleep children is ended whole, the ids it
// must not touch (0, the backend's own) answer the error and leave the backend running, a bad id is the bridge's
// argument error.
#include "platform/child_processes.h"
#include "support/json.h"
#include "support/program_runner.h"

#include <gtest/gtest.h>

#include <csignal>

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
    auto const run = test_support::run_program({"/bin/sh", "-c", script, test_support::build_path("tools/kelvo-invoke")},
        {.env = {{"HOME", ::testing::TempDir()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}}, .unset_env = {"KELVO_DEBUG"}});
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

} // namespace
