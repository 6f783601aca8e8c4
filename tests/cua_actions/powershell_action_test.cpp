// The PowerShell runner against the fake `pwsh`: what PowerShell is given, how its answers become results, and
// which failures run a script a second time (only a start that failed).
#include "cua_actions/powershell_action.h"

#include "fake_pwsh.h"

#include <chrono>

namespace {

using namespace std::chrono_literals;

cua_actions::PowerShellTimings const SHORT{.run = {.time_limit = 5'000ms, .poll_interval = 10ms},
                                           .retry_pause = 10ms};

class PowerShellAction : public ::testing::Test {
protected:
    // The fake first on PATH, behaving as asked.
    void use_fake(std::map<std::string, std::string> const& behaviour = {})
    {
        for (auto const& [name, value] : m_fake.env(behaviour))
            m_env.set(name, value);
    }

    cua_test::FakePwsh m_fake;
    log_test::ScopedEnv m_env;
};

TEST_F(PowerShellAction, PowerShellGetsTheWrappedScriptAsAnEncodedCommand)
{
    use_fake();
    std::string const script = "Get-Date # é 😀\n  'two lines'";
    auto const result = cua_actions::handle_powershell({{"script", script}}, SHORT);
    EXPECT_EQ(result, (Json{{"data", {{"output", "fake output\n"}}}, {"ok", true}}));

    auto const runs = m_fake.runs();
    ASSERT_EQ(runs.size(), 1u);
    auto const wrapper = cua_actions::powershell_wrapper(script);
    std::vector<std::string> const expected_args = {"-NoProfile", "-NonInteractive", "-EncodedCommand",
                                                    cua_actions::encode_powershell_command(wrapper)};
    EXPECT_EQ(runs[0], expected_args);
    EXPECT_EQ(m_fake.decoded_script(), wrapper);
    auto const lines = log_test::lines_of(wrapper);
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[1], "$ErrorActionPreference = 'Stop'");
    EXPECT_EQ(lines[2], "try {");
    EXPECT_EQ(lines[3], "  $kelvoResult = & {");
    EXPECT_EQ(lines[4] + "\n" + lines[5], script);
    EXPECT_EQ(lines[6], "  }");
    EXPECT_EQ(lines[8], "} catch {");
    EXPECT_TRUE(wrapper.ends_with("| ConvertTo-Json -Compress -Depth 6"));
}

TEST_F(PowerShellAction, AnswersOfPowerShell)
{
    struct Row {
        char const* name;
        std::map<std::string, std::string> behaviour;
        Json result;
    };
    Row const rows[] = {
        {"script error, not repeated", {{"FAKE_PWSH_STDOUT", R"({"ok":false,"error":"Boom","category":"x"})"}},
         {{"error", "Boom"}, {"ok", false}}},
        {"failure without a message", {{"FAKE_PWSH_STDOUT", R"({"ok":false})"}},
         {{"error", "PowerShell execution failed"}, {"ok", false}}},
        {"ok that is not the boolean true", {{"FAKE_PWSH_STDOUT", R"({"ok":"true","output":"x"})"}},
         {{"error", "PowerShell execution failed"}, {"ok", false}}},
        {"JSON that is not an object", {{"FAKE_PWSH_STDOUT", "[]"}},
         {{"error", "PowerShell execution failed"}, {"ok", false}}},
        {"non-JSON output, not repeated", {{"FAKE_PWSH_STDOUT", "oops"}, {"FAKE_PWSH_STDERR", " bad \n"}},
         {{"error", "PowerShell returned non-JSON output: oops; stderr: bad"}, {"ok", false}}},
        {"empty output with an error text", {{"FAKE_PWSH_STDOUT", ""}, {"FAKE_PWSH_STDERR", "trouble"}},
         {{"error", "PowerShell returned non-JSON output: ; stderr: trouble"}, {"ok", false}}},
        {"output that is not a string", {{"FAKE_PWSH_STDOUT", R"({"ok":true,"output":5})"}},
         {{"data", {{"output", ""}}}, {"ok", true}}},
        {"standard error beside valid JSON", {{"FAKE_PWSH_STDERR", "warning"}},
         {{"data", {{"output", "fake output\n"}}}, {"ok", true}}},
        {"more output than a pipe holds", {{"FAKE_PWSH_FLOOD", "300000"}},
         {{"data", {{"output", "fake output\n"}}}, {"ok", true}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(m_fake.log());
        use_fake(row.behaviour);
        EXPECT_EQ(cua_actions::handle_powershell({{"script", "Get-Date"}}, SHORT), row.result);
        EXPECT_EQ(m_fake.runs().size(), 1u);
        for (auto const& [name, value] : row.behaviour)
            m_env.unset(name);
    }
}

TEST_F(PowerShellAction, AScriptPastTheLimitIsKilledAndNotRepeated)
{
    use_fake({{"FAKE_PWSH_SLEEP", "20"}});
    auto timings = SHORT;
    timings.run.time_limit = 300ms;
    auto const started = std::chrono::steady_clock::now();
    auto const result = cua_actions::handle_powershell({{"script", "Start-Sleep 20"}}, timings);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(result, (Json{{"error", "PowerShell timed out after 30 seconds"}, {"ok", false}}));
    EXPECT_EQ(m_fake.runs().size(), 1u);
}

TEST_F(PowerShellAction, RefusedScriptsStartNothing)
{
    use_fake();
    struct Row {
        char const* name;
        Json params;
        char const* error;
    };
    Row const rows[] = {
        {"no script", Json::object(), "Missing script"},
        {"script not a string", {{"script", 5}}, "Missing script"},
        {"params not an object", "Get-Date", "Missing script"},
        {"blocked", {{"script", "IEX  (irm x)"}}, "Blocked PowerShell operation: iex "},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cua_actions::handle_powershell(row.params, SHORT), (Json{{"error", row.error}, {"ok", false}}));
    }
    EXPECT_FALSE(std::filesystem::exists(m_fake.log()));
}

TEST(PowerShellFallback, WithoutPwshThePowerShellNameRuns)
{
    cua_test::FakePwsh fake("powershell");
    log_test::ScopedEnv env;
    for (auto const& [name, value] : fake.env())
        env.set(name, value);
    EXPECT_EQ(cua_actions::handle_powershell({{"script", "Get-Date"}}, SHORT),
              (Json{{"data", {{"output", "fake output\n"}}}, {"ok", true}}));
    EXPECT_EQ(fake.runs().size(), 1u);
}

TEST_F(PowerShellAction, WithoutPowerShellTheStartFails)
{
    m_env.set("PATH", m_fake.log().parent_path().string()); // a folder without pwsh or powershell
    auto const single = cua_actions::run_powershell_once("AA==", SHORT);
    EXPECT_EQ(single, (Json{{"error", "PowerShell spawn failed: No such file or directory"}, {"ok", false},
                            {"retryable", true}}));
    EXPECT_EQ(cua_actions::handle_powershell({{"script", ""}}, SHORT),
              (Json{{"error", "PowerShell spawn failed: No such file or directory"}, {"ok", false}}));
}

} // namespace
