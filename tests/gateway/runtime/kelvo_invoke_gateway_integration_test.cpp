// kelvo-invoke runs a real Gateway (the fake one under Node.js): the supervisor starts with the backend, the
// diagnostics command answers its snapshot, and the end of input stops the Gateway and its process tree promptly.
#include "gateway/runtime/line_reader.h"
#include "gateway/runtime/stdin_writer.h"
#include "support/program_runner.h"

#include "gateway_test_support.h"

#include <gtest/gtest.h>

using namespace gateway_test;

namespace {

// kelvo-invoke with piped input and output, read line by line.
class Invoke {
public:
    Invoke(TempDir const& home, std::vector<std::pair<std::string, std::string>> env)
    {
        env.emplace_back("HOME", home.path().string());
        auto child = platform_process::spawn_process(platform_process::SpawnRequest{
            .program = test_support::build_path("tools/kelvo-invoke"),
            .args = {},
            .env = std::move(env),
            .stdin_stream = platform_process::ChildStream::Pipe,
            .stdout_stream = platform_process::ChildStream::Pipe,
            .stderr_stream = platform_process::ChildStream::Null,
        });
        EXPECT_TRUE(child) << child.error().message();
        m_child.emplace(std::move(*child));
        m_input = m_child->take_stdin();
        m_output.emplace(std::move(*m_child->take_stdout()));
    }

    void send(Json const& request)
    {
        ASSERT_TRUE(gateway_runtime::write_all(*m_input, request.dump() + "\n", 5s));
    }

    // The next output line that passes `accept`; the others are kept for later looks.
    std::optional<Json> read_until(std::function<bool(Json const&)> const& accept)
    {
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto read = m_output->read_line(1s);
            if (read.status == gateway_runtime::LineStatus::End)
                return std::nullopt;
            if (read.status != gateway_runtime::LineStatus::Line)
                continue;
            Json line = Json::parse(read.text);
            m_lines.push_back(line);
            if (accept(line))
                return line;
        }
        return std::nullopt;
    }

    std::optional<Json> read_event(std::string const& name)
    {
        return read_until([&](Json const& line) { return line.value("event", "") == name; });
    }

    // Closes the input and waits for the exit.
    std::optional<platform_process::ExitStatus> finish(std::chrono::milliseconds limit)
    {
        m_input.reset();
        auto status = m_child->wait_for(limit);
        if (!status || !*status)
            return std::nullopt;
        while (read_until([](Json const&) { return false; })) {
        }
        return **status;
    }

    std::vector<Json> const& lines() const { return m_lines; }

private:
    std::optional<platform_process::ChildProcess> m_child;
    std::optional<platform_process::PipeEnd> m_input;
    std::optional<gateway_runtime::GatewayLineReader> m_output;
    std::vector<Json> m_lines;
};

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
