// The real `actuator` program with piped standard input: the request errors, the result line, the timing records
// in the log folder of a temporary HOME, and the PowerShell actions against the fake `pwsh`.
#include "fake_pwsh.h"

#include "support/json.h"
#include "support/program_runner.h"

namespace {

namespace fs = std::filesystem;

class Actuator : public ::testing::Test {
protected:
    test_support::ProgramRun run(std::string const& input, std::map<std::string, std::string> env = {},
                                 std::vector<std::string> unset = {"USERPROFILE", "KELVO_CUA_VERBOSE_LOG"})
    {
        env.try_emplace("HOME", m_home.path().string());
        return test_support::run_program({test_support::build_path("actuator")},
                                         {.input = input, .env = env, .unset_env = unset});
    }

    fs::path logs() const { return m_home.path() / ".kelvo-enterprise" / "logs"; }

    // Every record written so far, in order.
    std::vector<Json> records() const
    {
        std::vector<Json> found;
        std::error_code error;
        std::vector<fs::path> files;
        for (auto const& entry : fs::directory_iterator(logs(), error))
            files.push_back(entry.path());
        std::ranges::sort(files);
        for (auto const& file : files) {
            for (auto const& line : log_test::lines_of(log_test::read_file(file)))
                found.push_back(Json::parse(line));
        }
        return found;
    }

    log_test::TempDir m_home;
};

TEST_F(Actuator, CheckPermissionsAnswersOneLine)
{
    auto const result = run("{\"action\":\"check_permissions\"}\n");
    EXPECT_EQ(result.out, "{\"data\":{\"accessibility\":true,\"screen_recording\":true},\"ok\":true}\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(records().empty()) << "a success is not recorded unless verbose logging is on";
}

TEST_F(Actuator, RequestErrorsExitOneAndLogNothing)
{
    struct Row {
        char const* name;
        std::string input;
        std::string line; // without the line feed
    };
    Row const rows[] = {
        {"not UTF-8", "{\"action\":\"\xff\"}", R"({"error":"Failed to read stdin","ok":false})"},
        {"empty", "", R"({"error":"No input received on stdin","ok":false})"},
        {"blank lines", "\n \r\n\t\n", R"({"error":"No input received on stdin","ok":false})"},
        {"byte-order mark", "\xEF\xBB\xBF{\"action\":\"check_permissions\"}",
         R"({"error":"Invalid request JSON: parse error at line 1, column 1: syntax error while parsing value - )"
         R"x(unexpected byte-order mark (U+FEFF)","ok":false})x"},
        {"trailing content", "{\"action\":\"check_permissions\"} {}",
         R"({"error":"Invalid request JSON: parse error at line 1, column 32: syntax error while parsing value - )"
         R"(unexpected '{'; expected end of input","ok":false})"},
        {"no fall-back to a later line", "{oops\n{\"action\":\"check_permissions\"}\n",
         R"({"error":"Invalid request JSON: parse error at line 1, column 2: syntax error while parsing object key - )"
         R"(invalid literal; last read: '{o'; expected string literal","ok":false})"},
        {"params nested too deep",
         R"({"action":"check_permissions","params":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         R"({"error":"Invalid request JSON: nested deeper than 512 levels","ok":false})"},
        {"NUL and garbage after the request", std::string("{\"action\":\"check_permissions\"}\0garbage", 38),
         R"({"error":"Invalid request JSON: a NUL byte in the text","ok":false})"},
        {"empty action", R"({"action":""})", R"({"error":"Missing action in request","ok":false})"},
        {"numeric action", R"({"action":5})", R"({"error":"Missing action in request","ok":false})"},
        {"no action", R"({"params":{}})", R"({"error":"Missing action in request","ok":false})"},
        {"an array", R"([{"action":"check_permissions"}])", R"({"error":"Missing action in request","ok":false})"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const result = run(row.input);
        EXPECT_EQ(result.out, row.line + "\n");
        EXPECT_EQ(result.exit_code, 1);
    }
    EXPECT_FALSE(fs::exists(logs()));
}

TEST_F(Actuator, AnEndlessStandardInputIsARequestErrorWithinABoundedSize)
{
    // 800 MB streamed from /dev/zero: the program stops reading at its bound instead of holding it all.
    auto const result = test_support::run_program(
        {"/bin/sh", "-c", "head -c 800000000 /dev/zero | exec \"$0\"", test_support::build_path("actuator")},
        {.env = {{"HOME", m_home.path().string()}}, .unset_env = {"USERPROFILE", "KELVO_CUA_VERBOSE_LOG"}});
    EXPECT_EQ(result.out, R"({"error":"Invalid request JSON: request larger than 16777216 bytes","ok":false})"
                          "\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_LT(result.max_rss_kib, 64 * 1024) << "peak resident size in KiB";
}

TEST_F(Actuator, OnlyTheFirstNonBlankLineIsTheRequest)
{
    auto const result = run("\n  \t{\"action\":\"check_permissions\",\"params\":7} \r\n{\"action\":\"nope\"}\n");
    EXPECT_EQ(result.out, "{\"data\":{\"accessibility\":true,\"screen_recording\":true},\"ok\":true}\n");
    EXPECT_EQ(result.exit_code, 0);
}

TEST_F(Actuator, UnknownActionsAndBadParamsFailWithExitZeroAndAWarnRecord)
{
    struct Row {
        char const* action;
        char const* error;
    };
    Row const rows[] = {
        {"Screenshot", "Unknown CUA action: Screenshot"},
        {" click", "Unknown CUA action:  click"},
        {"CLICK", "Unknown CUA action: CLICK"},
        {"screenshot", "GetDC failed"},
        {"click", "Missing position"},
        {"right_click", "Missing position"},
        {"move", "Missing position"},
        {"drag", "Missing position1"},
        {"scroll", "Missing position"},
        {"press", "Missing key"},
        {"press_combination", "Need at least 2 keys"},
        {"open_app", "Missing app_name"},
    };
    std::size_t count = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.action);
        // Without a display, so the screenshot answers for the missing screen.
        auto const result = run(Json{{"action", row.action}, {"params", {{"display_id", "0,0,1,1"}}}}.dump(), {},
                                {"USERPROFILE", "KELVO_CUA_VERBOSE_LOG", "DISPLAY"});
        EXPECT_EQ(result.out, (Json{{"error", row.error}, {"ok", false}}.dump() + "\n"));
        EXPECT_EQ(result.exit_code, 0);
        auto const written = records();
        ASSERT_EQ(written.size(), ++count);
        auto const& record = written.back();
        // The log format trims the texts it writes, the action name in the data too.
        std::string const logged = std::string(row.action).substr(std::string(row.action).find_first_not_of(' '));
        EXPECT_EQ(record["level"], "warn");
        EXPECT_EQ(record["event"], "cua.action.timing");
        EXPECT_EQ(record["component"], "cua-actions-windows");
        EXPECT_EQ(record["mode"], "cua");
        EXPECT_EQ(record["target"], logged);
        auto const& data = record["data"];
        EXPECT_EQ(data.size(), 5u);
        EXPECT_EQ(data["action"], logged);
        EXPECT_TRUE(data["durationMs"].is_number_unsigned());
        EXPECT_TRUE(data["durationSeconds"].is_number_float());
        EXPECT_EQ(data["result"], (Json{{"error", row.error}, {"ok", false}}));
        EXPECT_EQ(record["message"], "CUA native action " + std::string(row.action) + " failed in " +
                                         data["durationMs"].dump() + "ms");
    }
}

TEST_F(Actuator, InputWithoutADisplayFailsInsteadOfClaimingSuccess)
{
    Json const requests[] = {
        {{"action", "click"}, {"params", {{"position", {500, 500}}}}},
        {{"action", "scroll"}, {"params", {{"position", {500, 500}}}}},
        {{"action", "press"}, {"params", {{"key", "enter"}}}},
        {{"action", "press_combination"}, {"params", {{"key1", "ctrl"}, {"key2", "c"}}}},
        {{"action", "type"}, {"params", {{"text", "secret"}}}},
        {{"action", "open_app"}, {"params", {{"app_name", "Notepad"}}}},
    };
    for (auto const& request : requests) {
        SCOPED_TRACE(request.dump());
        auto const result = run(request.dump(), {}, {"USERPROFILE", "KELVO_CUA_VERBOSE_LOG", "DISPLAY"});
        EXPECT_EQ(result.out, "{\"error\":\"Cannot open X display\",\"ok\":false}\n");
        EXPECT_EQ(result.err.find("secret"), std::string::npos);
    }
}

TEST_F(Actuator, SuccessesAreRecordedOnlyWhenVerbose)
{
    struct Row {
        char const* value;
        bool recorded;
    };
    for (auto const& row : {Row{"2", false}, Row{" On ", true}}) {
        SCOPED_TRACE(row.value);
        fs::remove_all(logs());
        auto const result = run(R"({"action":"check_permissions"})", {{"KELVO_CUA_VERBOSE_LOG", row.value}}, {});
        EXPECT_EQ(result.exit_code, 0);
        auto const written = records();
        ASSERT_EQ(written.size(), row.recorded ? 1u : 0u);
        if (!row.recorded)
            continue;
        EXPECT_EQ(written[0]["level"], "info");
        EXPECT_EQ(written[0]["data"]["params"], Json::object());
        EXPECT_EQ(written[0]["data"]["result"], (Json{{"ok", true}}));
    }
}

TEST_F(Actuator, WithoutAHomeTheAnswerStandsAndNothingIsWritten)
{
    auto const result = test_support::run_program({test_support::build_path("actuator")},
                                                  {.input = R"({"action":"Screenshot"})",
                                                   .unset_env = {"HOME", "USERPROFILE"}});
    EXPECT_EQ(result.out, "{\"error\":\"Unknown CUA action: Screenshot\",\"ok\":false}\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(log_test::file_names(m_home.path()).empty());
}

TEST_F(Actuator, TypedTextNeverReachesTheLog)
{
    std::string const secret = "hunter2-Päss😀";
    auto const result = run(Json{{"action", "type"}, {"params", {{"text", secret}}}}.dump());
    EXPECT_EQ(result.exit_code, 0);
    auto const written = records();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["data"]["params"], (Json{{"textLength", 13}, {"textPreview", nullptr}}));
    for (auto const& name : log_test::file_names(logs()))
        EXPECT_EQ(log_test::read_file(logs() / name).find("hunter2"), std::string::npos);
}

TEST_F(Actuator, ScriptsRunThroughPowerShell)
{
    cua_test::FakePwsh fake;
    struct Row {
        char const* name;
        char const* action;
        std::string script;
        std::map<std::string, std::string> behaviour;
        std::string line;
        std::size_t runs;
    };
    Row const rows[] = {
        {"blocked script starts nothing", "run_powershell", "Stop-Computer -Force", {},
         R"({"error":"Blocked PowerShell operation: stop-computer","ok":false})", 0},
        {"success", "run_powershell", "Get-Date", {}, R"({"data":{"output":"fake output\n"},"ok":true})", 1},
        {"applescript is the same body", "run_applescript", "Get-Date", {},
         R"({"data":{"output":"fake output\n"},"ok":true})", 1},
        {"non-JSON output runs once", "run_powershell", "Get-Date", {{"FAKE_PWSH_STDOUT", "not json"}},
         R"({"error":"PowerShell returned non-JSON output: not json","ok":false})", 1},
        {"script error runs once", "run_powershell", "throw 'x'",
         {{"FAKE_PWSH_STDOUT", R"({"ok":false,"error":"x","category":"OperationStopped","reason":"R"})"}},
         R"({"error":"x","ok":false})", 1},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(fake.log());
        auto const result = run(Json{{"action", row.action}, {"params", {{"script", row.script}}}}.dump(),
                                fake.env(row.behaviour));
        EXPECT_EQ(result.out, row.line + "\n");
        EXPECT_EQ(result.exit_code, 0);
        auto const runs = fake.runs();
        ASSERT_EQ(runs.size(), row.runs);
        if (row.runs == 0)
            continue;
        ASSERT_EQ(runs[0].size(), 4u);
        EXPECT_EQ(runs[0][0], "-NoProfile");
        EXPECT_EQ(runs[0][1], "-NonInteractive");
        EXPECT_EQ(runs[0][2], "-EncodedCommand");
        EXPECT_NE(fake.decoded_script().find("  $kelvoResult = & {\n" + row.script + "\n  }\n"), std::string::npos);
    }
    auto const written = records();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written[0]["data"]["params"], (Json{{"scriptLength", 20}, {"scriptPreview", "Stop-Computer -Force"}}));
}

TEST_F(Actuator, WithoutPowerShellTheStartFails)
{
    auto const result = run(R"({"action":"run_powershell","params":{"script":"Get-Date"}})",
                            {{"PATH", m_home.path().string()}});
    EXPECT_EQ(result.out, "{\"error\":\"PowerShell spawn failed: No such file or directory\",\"ok\":false}\n");
    EXPECT_EQ(result.exit_code, 0);
}

} // namespace
