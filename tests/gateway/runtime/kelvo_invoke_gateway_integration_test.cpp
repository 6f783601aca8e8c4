// kelvo-invoke runs a real Gateway (the fake one under Node.js): the supervisor starts with the backend, the
// diagnostics command answers its snapshot, and the end of input stops the Gateway and its process tree promptly.
#include "gateway/runtime/kelvo_invoke_process.h"
#include "support/json_lines.h"
#include "support/str_cat.h"

#include <gtest/gtest.h>

using namespace gateway_test;

namespace {

using Invoke = KelvoInvokeProcess;

} // namespace

TEST(KelvoInvokeGateway, StartsTheGatewayAnswersDiagnosticsAndStopsItAtEndOfInput)
{
    TempDir home;
    write_file(home / "script.json", R"({"commands": {"capability.list": [
        {"reply": {"ok": true, "data": {"commands": ["session.send"]}}}, {"grandchild": true}]}})");
    Invoke invoke(home, {{"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
                         {"FAKE_GATEWAY_SCRIPT", (home / "script.json").string()},
                         {"FAKE_GATEWAY_RECORD", (home / "record.jsonl").string()},
                         {"KELVO_NODE_BINARY", node_path()},
                         {"KELVO_DISABLE_GATEWAY_RUNTIME", "0"}});
    auto ready = invoke.read_event("gateway:ready");
    ASSERT_TRUE(ready);
    auto const pid = (*ready)["payload"]["pid"].get<std::int64_t>();
    EXPECT_EQ((*ready)["payload"]["gatewayPath"], fake_gateway_script().string());

    invoke.send(Json{{"cmd", "get_gateway_diagnostics"}});
    auto answer = invoke.read_until([](Json const& line) { return line.contains("id"); });
    ASSERT_TRUE(answer);
    auto const& snapshot = (*answer)["ok"];
    EXPECT_EQ(snapshot["status"], "ready");
    EXPECT_EQ(snapshot["pid"], pid);
    EXPECT_EQ(snapshot["attempt"], 0);
    EXPECT_EQ(snapshot["nodeBinary"], node_path());
    EXPECT_EQ(snapshot["capability"], Json::parse(R"({"commands":["session.send"]})"));
    EXPECT_EQ(snapshot["runtimeInstanceId"], (*ready)["payload"]["runtimeInstanceId"]);
    EXPECT_EQ(snapshot.size(), 15u);

    ASSERT_TRUE(wait_until([&] { return !records_of_kind(home / "record.jsonl", "grandchild").empty(); }));
    auto const grandchild = records_of_kind(home / "record.jsonl", "grandchild")[0]["child"].get<std::int64_t>();

    auto const began = std::chrono::steady_clock::now();
    auto status = invoke.finish(15s);
    ASSERT_TRUE(status) << "kelvo-invoke did not exit at the end of its input";
    EXPECT_EQ(status->code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(process_is_gone(pid));
    EXPECT_TRUE(wait_until([&] { return process_is_gone(grandchild); }));
    for (auto const& line : invoke.lines())
        EXPECT_NE(line.value("event", ""), "gateway:exited") << "the stop of the application is not a Gateway exit";
}

// With no Node.js configured, the one on PATH is found after the guessed places; the start says which it took in
// one record and warns of nothing.
TEST(KelvoInvokeGateway, AStartWithNodeOnThePathWarnsOfNothing)
{
    TempDir home;
    auto const node_folder = fs::path(node_path()).parent_path().string();
    Invoke invoke(home, {{"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
                         {"FAKE_GATEWAY_RECORD", (home / "record.jsonl").string()},
                         {"KELVO_NODE_BINARY", ""},
                         {"NODE_BINARY", ""},
                         {"PATH", node_folder + ":/usr/bin:/bin"},
                         {"KELVO_DISABLE_GATEWAY_RUNTIME", "0"}});
    ASSERT_TRUE(invoke.read_event("gateway:ready"));
    auto status = invoke.finish(15s);
    ASSERT_TRUE(status);
    std::size_t chosen = 0;
    for (auto const& record : test_support::read_log_records(home.path()).records) {
        EXPECT_NE(record.value("event", ""), "gateway.warn") << record.dump();
        chosen += record.value("message", "").starts_with("Gateway Node candidate passed startup probe") ? 1 : 0;
    }
    EXPECT_EQ(chosen, 1u);
}

TEST(KelvoInvokeGateway, TheDisablingSettingKeepsTheGatewayDown)
{
    TempDir home;
    Invoke invoke(home, {{"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
                         {"FAKE_GATEWAY_RECORD", (home / "record.jsonl").string()},
                         {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}});
    ASSERT_TRUE(invoke.read_event("gateway:disabled"));
    invoke.send(Json{{"cmd", "get_gateway_diagnostics"}});
    auto answer = invoke.read_until([](Json const& line) { return line.contains("id"); });
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"]["status"], "disabled");
    EXPECT_EQ((*answer)["ok"]["disabled"], true);
    auto status = invoke.finish(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_TRUE(records_of_kind(home / "record.jsonl", "start").empty());
}

// The Gateway's whole tree, a daemon that left its group included, ends with kelvo-invoke however it ends, and
// with the Gateway when that exits on its own.
TEST(KelvoInvokeGateway, NoProcessOfTheGatewayTreeOutlivesTheProgramOrTheGateway)
{
    struct Row {
        char const* name;
        char const* after_children; // what the Gateway does once its children run
        bool kill_program;
    };
    Row const rows[] = {
        {"the program is killed", R"([])", true},
        {"the Gateway exits and is restarted", R"([{"exit": 3}])", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir home;
        auto run = Json::parse(R"({"commands": {"capability.list": [
            {"reply": {"ok": true, "data": {"commands": []}}}, {"grandchild": true}, {"daemon": true}]}})");
        for (auto const& action : Json::parse(row.after_children))
            run["commands"]["capability.list"].push_back(action);
        write_file(home / "script.json", Json{{"runs", Json::array({run, Json::object()})}}.dump());
        Invoke invoke(home, {{"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
                             {"FAKE_GATEWAY_SCRIPT", (home / "script.json").string()},
                             {"FAKE_GATEWAY_RECORD", (home / "record.jsonl").string()},
                             {"KELVO_NODE_BINARY", node_path()},
                             {"KELVO_DISABLE_GATEWAY_RUNTIME", "0"}});
        ASSERT_TRUE(wait_until([&] { return records_of_kind(home / "record.jsonl", "grandchild").size() == 2; }));
        auto const node = records_of_kind(home / "record.jsonl", "start")[0]["pid"].get<std::int64_t>();
        std::vector<std::int64_t> tree{node};
        for (auto const& record : records_of_kind(home / "record.jsonl", "grandchild"))
            tree.push_back(record["child"].get<std::int64_t>());

        if (row.kill_program) {
            ASSERT_EQ(::kill(invoke.pid(), SIGKILL), 0);
        }
        for (auto const pid : tree)
            EXPECT_TRUE(wait_until([&] { return process_is_gone(pid); }, 2s)) << "pid " << pid << " outlived it";
        if (!row.kill_program) {
            ASSERT_TRUE(wait_until([&] { return records_of_kind(home / "record.jsonl", "start").size() == 2; }));
            auto status = invoke.finish(15s);
            ASSERT_TRUE(status);
            EXPECT_EQ(status->code, 0);
        }
    }
}

namespace {

// The live processes whose environment holds the entry, and the zombies whose parent is `parent`.
struct ProcessLook {
    std::vector<std::int64_t> marked;
    std::vector<std::int64_t> zombie_children;
};

ProcessLook look_at_processes(std::string const& entry, std::int64_t parent)
{
    ProcessLook look;
    for (auto const& item : fs::directory_iterator("/proc")) {
        auto const name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(item.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto const close = line.rfind(')');
        if (close == std::string::npos || close + 4 >= line.size())
            continue;
        char const state = line[close + 2];
        if (state == 'Z') {
            if (std::stoll(line.substr(close + 4)) == parent)
                look.zombie_children.push_back(std::stoll(name));
            continue;
        }
        std::ifstream environ(item.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline(environ, variable, '\0');)
            if (variable == entry)
                look.marked.push_back(std::stoll(name));
    }
    return look;
}

} // namespace

// A killed keeper leaves the Gateway's tree to the program, which ends and reaps it all, `sh -c` and `setsid`
// children included, before it starts the Gateway again; the new tree ends with the program.
TEST(KelvoInvokeGateway, AKilledKeepersTreeIsEndedAndReapedBeforeTheGatewayRestarts)
{
    TempDir home;
    auto const run = Json::parse(R"({"commands": {"capability.list": [
        {"reply": {"ok": true, "data": {"commands": []}}}, {"shellTree": true}]}})");
    write_file(home / "script.json", run.dump());
    Invoke invoke(home, {{"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
                         {"FAKE_GATEWAY_SCRIPT", (home / "script.json").string()},
                         {"FAKE_GATEWAY_RECORD", (home / "record.jsonl").string()},
                         {"KELVO_NODE_BINARY", node_path()},
                         {"KELVO_DISABLE_GATEWAY_RUNTIME", "0"}});
    auto const tree_of = [&](std::size_t start) {
        auto const node = records_of_kind(home / "record.jsonl", "start")[start]["pid"].get<std::int64_t>();
        return str_cat("FAKE_GATEWAY_TREE=", node);
    };
    // Each tree: two shells and three sleepers.
    ASSERT_TRUE(wait_until([&] { return records_of_kind(home / "record.jsonl", "shellTree").size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return look_at_processes(tree_of(0), invoke.pid()).marked.size() == 5; }));
    auto const node = records_of_kind(home / "record.jsonl", "start")[0]["pid"].get<std::int64_t>();
    std::ifstream stat("/proc/" + std::to_string(node) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto const keeper = std::stoll(line.substr(line.rfind(')') + 4));
    ASSERT_NE(keeper, invoke.pid()) << "node runs under the keeper";

    ASSERT_EQ(::kill(static_cast<pid_t>(keeper), SIGKILL), 0);
    EXPECT_TRUE(wait_until(
        [&] {
            auto const look = look_at_processes(tree_of(0), invoke.pid());
            return look.marked.empty() && look.zombie_children.empty() && process_is_gone(node);
        },
        2s))
        << "the old tree outlived its keeper: " << look_at_processes(tree_of(0), invoke.pid()).marked.size();
    ASSERT_TRUE(wait_until([&] { return records_of_kind(home / "record.jsonl", "shellTree").size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return look_at_processes(tree_of(1), invoke.pid()).marked.size() == 5; }));

    auto status = invoke.finish(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    for (std::size_t start : {0u, 1u})
        EXPECT_TRUE(wait_until([&] { return look_at_processes(tree_of(start), 0).marked.empty(); }, 2s)) << start;
}
