/*
 * Exercises the logging commands through their binding table, as a caller would reach them by
 * name. The fixture looks up a binding, builds a context from the payload and runs the body at
 * once, so a test can check the files straight after the answer. Each test has a temporary home
 * and starts from a reset log configuration. Tests that need a missing or relative home change
 * HOME partway, so the order of their steps matters.
 */
#include "logging/commands.h"
#include "support/answer_value.h"

#include "logging/runtime_log_config.h"

#include "logging/fake_opener.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"

#include <gtest/gtest.h>

namespace {

// The least application a command context needs: events are dropped, there is no cursor, and a
// small runtime with one thread of each kind is owned here and handed out by reference.
class QuietApp final : public shell::AppHandle {
public:
    void emit_event(std::string_view, OrderedJson const&) override {}
    void emit_event_to(std::string_view, std::string_view, OrderedJson const&) override {}
    std::optional<std::pair<double, double>> cursor_position() override { return std::nullopt; }
    runtime::Runtime& runtime() override { return *m_runtime; }

private:
    std::unique_ptr<runtime::Runtime> m_runtime = runtime::Runtime::create({.task_threads = 1, .blocking_threads = 1});
};

class LogCommandsTest : public ::testing::Test {
protected:
    // The log configuration is shared by the process and not by the fixture, so levels set in one
    // test would otherwise carry over into the next.
    void SetUp() override { (void)logging::replace_runtime_log_config({}); }

    // Finds the binding by name and runs its body on the calling thread, whatever run_on says. An
    // unknown name is recorded as a test failure and also answered as a command failure, so the
    // caller still gets a result.
    ValueResult call(std::string_view name, Json payload = Json::object())
    {
        for (auto const& binding : logging::command_bindings()) {
            if (binding.name != name)
                continue;
            // The payload can be moved inside the loop because the function returns right after
            // the first match.
            CommandContext context(name, std::move(payload), m_states, m_app);
            return answer_value(binding.body(context));
        }
        ADD_FAILURE() << "no binding for " << name;
        return command_failure("unbound");
    }
    // For calls that must fail. An unexpected success is recorded and gives an empty text, so
    // error() is not read from a result that holds a value.
    std::string error_of(std::string_view name, Json payload = Json::object())
    {
        auto result = call(name, std::move(payload));
        EXPECT_FALSE(result.has_value()) << name;
        return result ? std::string() : result.error().message();
    }

    log_test::TempHome m_home;
    SharedStates m_states;
    QuietApp m_app;
};

TEST_F(LogCommandsTest, BindsTheEightCommandsWithFileWorkOnThePool)
{
    // A map compares by name, so the order of the bindings does not matter, but a missing, extra
    // or differently placed command does.
    std::map<std::string, RunOn> bindings;
    for (auto const& binding : logging::command_bindings())
        bindings[std::string(binding.name)] = binding.run_on;
    std::map<std::string, RunOn> const expected = {
        {"get_runtime_log_config", RunOn::Caller},        {"set_runtime_log_config", RunOn::Caller},
        {"append_log", RunOn::Caller},                    {"append_logs", RunOn::Caller},
        {"get_log_paths", RunOn::Caller},                 {"get_recent_runtime_logs", RunOn::BlockingPool},
        {"create_recent_logs_zip", RunOn::BlockingPool}, {"open_log_folder", RunOn::BlockingPool},
    };
    EXPECT_EQ(bindings, expected);
}

TEST_F(LogCommandsTest, SetRuntimeLogConfigAnswersTheNormalisedConfiguration)
{
    struct Row {
        char const* name;
        Json payload;
        Json expected_levels;
    };
    // Levels are trimmed, lower-cased, freed of unknown names and duplicates, and put in a fixed
    // order: " ERROR ", "nope" and "error" leave just "error", and debug with audit comes back
    // audit first. An empty list gives four levels, without debug. The answer says logToFile true
    // even when false was sent.
    Row const rows[] = {
        {"debug and audit reordered", {{"logToFile", true}, {"logLevels", {"debug", "audit"}}}, {"audit", "debug"}},
        {"empty list is the default", {{"logToFile", true}, {"logLevels", Json::array()}},
         {"audit", "error", "warn", "info"}},
        {"logToFile false has no effect", {{"logToFile", false}, {"logLevels", {" ERROR ", "nope", "error"}}},
         {"error"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = call("set_runtime_log_config", row.payload);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, (OrderedJson{{"logToFile", true}, {"logLevels", row.expected_levels}}));
        // Reading the configuration back shows that the normalised form was stored and not merely
        // answered.
        EXPECT_EQ(*call("get_runtime_log_config"), *answer);
    }
}

TEST_F(LogCommandsTest, AppendLogWritesBeforeAnswering)
{
    auto answer = call("append_log", {{"entry", {{"source", "ui"}, {"event", "clicked"}, {"data", {{"token", "t"}}}}}});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_TRUE(answer->is_null());
    // There is no wait between the answer and this look at the folder, so the record must already
    // be on disk.
    auto files = log_test::file_names(m_home.logs());
    ASSERT_EQ(files.size(), 1u);
    auto record = Json::parse(log_test::read_file(m_home.logs() / *files.begin()));
    EXPECT_EQ(record["event"], "clicked");
    EXPECT_EQ(record["data"]["token"], "[REDACTED]");
    EXPECT_EQ(record["timeZone"], "UTC+0800");

    EXPECT_EQ(error_of("append_log", {{"entry", {{"event", "e"}}}}), "missing field `source`");
    EXPECT_EQ(error_of("append_log", {{"entry", {{"source", 1}, {"event", "e"}}}}),
              "invalid type: integer `1`, expected a string");
    // Comes last because the checks above need the home folder. The entry itself is valid here, so
    // only the directory can fail.
    m_home.env().unset("HOME");
    EXPECT_EQ(error_of("append_log", {{"entry", {{"source", "ui"}, {"event", "e"}}}}),
              "failed to resolve log directory");
}

TEST_F(LogCommandsTest, AppendLogsAnswersTheCount)
{
    Json entries = Json::array();
    // The middle entry has the debug level and is counted like the others, so the answer is 3.
    for (int i = 0; i < 3; ++i)
        entries.push_back({{"source", "ui"}, {"event", "e"}, {"level", i == 1 ? "debug" : "info"}});
    EXPECT_EQ(*call("append_logs", {{"entries", entries}}), 3);
    EXPECT_EQ(*call("append_logs", {{"entries", Json::array()}}), 0);
    // 201 is the smallest batch above the limit of 200, and the refusal names both numbers.
    EXPECT_EQ(error_of("append_logs", {{"entries", Json(std::vector<Json>(201, {{"source", "s"}, {"event", "e"}}))}}),
              "log batch exceeds maximum entry count: 201 > 200");
    EXPECT_EQ(error_of("append_logs", {{"entries", {{{"source", "s"}}}}}), "missing field `event`");
}

TEST_F(LogCommandsTest, PathsAndRecentLogs)
{
    // The content is 17 bytes: two records of 7 bytes and three newlines. The blank line is not
    // counted, so the line count is 2.
    log_test::write_file(m_home.logs() / "UTC+0800_2025-01-31-08-05Z.log", "{\"a\":1}\n\n{\"b\":2}\n");
    auto paths = call("get_log_paths");
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ((*paths)["appLogPath"], (m_home.logs() / "UTC+0800_2025-01-31-08-05Z.log").string());
    EXPECT_EQ((*paths)["logDir"], m_home.logs().string());

    // A null limit is accepted, and so is leaving it out, as the calls in the next test do.
    auto recent = call("get_recent_runtime_logs", {{"limit", nullptr}});
    ASSERT_TRUE(recent.has_value());
    ASSERT_EQ(recent->size(), 1u);
    EXPECT_EQ((*recent)[0]["fileName"], "UTC+0800_2025-01-31-08-05Z.log");
    EXPECT_EQ((*recent)[0]["lineCount"], 2);
    EXPECT_EQ((*recent)[0]["bytes"].size(), 17u);
    EXPECT_EQ((*recent)[0]["bytes"][0], '{');

    auto bundle = call("create_recent_logs_zip", {{"limit", 5}});
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ((*bundle)["mimeType"], "application/zip");
    EXPECT_EQ((*bundle)["lineCount"], 2);
    // ZIP data opens with the letters PK, which is enough to tell that an archive was returned.
    EXPECT_EQ((*bundle)["bytes"][0], 'P');
    EXPECT_EQ((*bundle)["bytes"][1], 'K');
}

TEST_F(LogCommandsTest, ErrorTextsWithoutHomeOrLogs)
{
    // With a home but no logs the two commands differ: the archive is an error, the list is simply
    // empty. Removing HOME afterwards turns both into the directory error.
    EXPECT_EQ(error_of("create_recent_logs_zip"), "no recent runtime logs available");
    EXPECT_EQ(*call("get_recent_runtime_logs"), Json::array());
    m_home.env().unset("HOME");
    EXPECT_EQ(error_of("get_log_paths"), "failed to resolve log paths");
    EXPECT_EQ(error_of("get_recent_runtime_logs"), "failed to resolve log directory");
    EXPECT_EQ(error_of("create_recent_logs_zip"), "failed to resolve log directory");
    EXPECT_EQ(error_of("open_log_folder"), "failed to resolve log directory");
}

TEST_F(LogCommandsTest, OpenLogFolderHandsTheFolderToTheOpener)
{
    {
        // The inner scope ends this opener and its PATH entry before the next one is set up.
        log_test::FakeOpener opener;
        auto answer = call("open_log_folder");
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_TRUE(answer->is_null());
        // The fake opener writes one argument per line, so this also proves that the folder was
        // the only argument.
        EXPECT_EQ(opener.arguments(), m_home.logs().string() + "\n");
        EXPECT_FALSE(std::filesystem::exists(m_home.logs())) << "the folder is not created first";
    }
    {
        log_test::FakeOpener opener(2);
        EXPECT_EQ(error_of("open_log_folder"), "failed to open path via xdg-open: exit status 2");
    }
    log_test::FakeOpener opener;
    // With a relative HOME the log folder is relative too, and it must be refused before any
    // process is started.
    m_home.env().set("HOME", "relative/home");
    EXPECT_EQ(error_of("open_log_folder"),
              "cannot open a relative path in the shell; expected an absolute path: relative/home/.kelvo-enterprise/logs");
    EXPECT_EQ(opener.arguments(), "") << "the opener did not run";
}

} // namespace
