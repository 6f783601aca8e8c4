// The eight log commands through the real command table and dispatcher, driven by kelvo-invoke lines, with HOME in
// a temporary folder and the local zone at UTC+08:00.
#include "gateway/runtime/kelvo_invoke_process.h"
#include "logging/fake_opener.h"
#include "logging/log_test_support.h"
#include "support/json.h"
#include "support/program_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>

namespace {

namespace fs = std::filesystem;

// Runs request lines through the real program with a temporary home. The lines of one call share
// one process, so a configuration change or an append is seen by the requests after it.
class LogCommandsInvokeTest : public ::testing::Test {
protected:
    // Runs the lines in one process and answers them by their line number.
    std::map<std::uint64_t, Json> invoke(std::vector<Json> const& requests, bool with_home = true)
    {
        std::string input;
        // Line numbers start at 1, so request 0 of the list is answered under id 1.
        for (auto const& request : requests)
            input += request.dump() + "\n";
        test_support::ProgramOptions options;
        options.input = input;
        // The zone gives log names and records their UTC+0800 whatever zone the machine is in.
        options.env = {{"TZ", "Asia/Shanghai"}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}};
        // Taken out so that the surrounding shell can neither supply another home nor change the
        // default levels the tests expect.
        options.unset_env = {"USERPROFILE", "KELVO_LOG_LEVELS", "KELVO_LOG_LEVEL", "KELVO_DEBUG"};
        if (with_home)
            options.env["HOME"] = m_home.base().string();
        else
            options.unset_env.push_back("HOME");
        auto run = test_support::run_program({test_support::build_path("tools/kelvo-invoke")}, options);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::map<std::uint64_t, Json> answers;
        for (auto const& line : test_support::lines_of(run.out)) {
            auto value = Json::parse(line);
            if (value.contains("id"))
                answers[value["id"].get<std::uint64_t>()] = value;
        }
        // Needed because operator[] on the map quietly adds a null for an id that was not
        // answered.
        EXPECT_EQ(answers.size(), requests.size()) << run.out << run.err;
        return answers;
    }

    static Json call(std::string const& command, Json args = Json::object())
    {
        return {{"cmd", command}, {"args", std::move(args)}};
    }

    log_test::TempHome m_home;
};

TEST_F(LogCommandsInvokeTest, ConfigurationAppendAndExport)
{
    log_test::FakeOpener opener;
    // The first entry has no level and is written as info would be; the second is filtered; the
    // third shows that warning is taken although the configuration calls it warn.
    Json entries = Json::array({{{"source", "ui"}, {"event", "batch.one"}},
                                {{"source", "ui"}, {"event", "batch.debug"}, {"level", "debug"}},
                                {{"source", "ui"}, {"event", "batch.two"}, {"level", "warning"}}});
    // Order matters: the fourth request restores the default levels before the appends, and the
    // reads follow the appends so that they find a file.
    auto answers = invoke({
        call("get_runtime_log_config"),
        call("set_runtime_log_config", {{"logToFile", false}, {"logLevels", {"DEBUG", " audit ", "bogus"}}}),
        call("get_runtime_log_config"),
        call("set_runtime_log_config", {{"logToFile", true}, {"logLevels", Json::array()}}),
        call("append_log", {{"entry", {{"source", "ui"}, {"event", "it.one"}, {"message", std::string(2500, 'm')},
                                       {"data", {{"password", "hunter2"}, {"nested", {{"X-Api-Key", 1}}}}}}}}),
        call("append_logs", {{"entries", entries}}),
        call("get_log_paths"),
        call("get_recent_runtime_logs", {{"limit", 0}}),
        call("create_recent_logs_zip"),
        call("open_log_folder"),
    });
    Json const default_config = {{"logToFile", true}, {"logLevels", {"audit", "error", "warn", "info"}}};
    EXPECT_EQ(answers[1]["ok"], default_config);
    // Of the requested values, logToFile false is not taken over, DEBUG is lower-cased, audit is
    // trimmed, bogus is dropped, and the answer lists audit before debug.
    EXPECT_EQ(answers[2]["ok"], (Json{{"logToFile", true}, {"logLevels", {"audit", "debug"}}}));
    EXPECT_EQ(answers[3]["ok"], answers[2]["ok"]);
    // An empty level list brings back the defaults rather than turning logging off.
    EXPECT_EQ(answers[4]["ok"], default_config);
    EXPECT_TRUE(answers[5]["ok"].is_null()) << answers[5];
    EXPECT_EQ(answers[6]["ok"], 3) << answers[6];

    auto const& paths = answers[7]["ok"];
    EXPECT_EQ(paths["appHome"], m_home.home().string());
    EXPECT_EQ(paths["logDir"], m_home.logs().string());
    auto log_name = fs::path(paths["appLogPath"].get<std::string>()).filename().string();
    EXPECT_TRUE(std::regex_match(log_name, std::regex(R"(UTC\+0800_\d{4}-\d{2}-\d{2}-\d{2}-\d{2}Z\.log)"))) << log_name;

    auto const& recent = answers[8]["ok"];
    ASSERT_EQ(recent.size(), 1u) << answers[8];
    EXPECT_EQ(recent[0]["fileName"], log_name);
    std::string log_bytes;
    // File contents travel as a JSON array of byte values and are put back together one by one.
    for (auto const& byte : recent[0]["bytes"])
        log_bytes.push_back(static_cast<char>(byte.get<int>()));
    // The driver's own start-up records may land in between, so the record is found by its event.
    Json record;
    for (auto const& line : log_test::lines_of(log_bytes)) {
        auto parsed = Json::parse(line);
        if (parsed.value("event", "") == "it.one") {
            record = std::move(parsed);
            break;
        }
    }
    ASSERT_FALSE(record.is_null()) << log_bytes;
    // Redaction goes by key, at nested depth too and for a number as well as a string.
    EXPECT_EQ(record["data"], (Json{{"nested", {{"X-Api-Key", "[REDACTED]"}}}, {"password", "[REDACTED]"}}));
    // 2,500 characters are cut to 2,000 and the marker is added after them, so the stored text is
    // longer than 2,000.
    EXPECT_EQ(record["message"], std::string(2000, 'm') + "\u2026 [truncated]");
    EXPECT_EQ(record["timeZone"], "UTC+0800");

    auto const& bundle = answers[9]["ok"];
    EXPECT_EQ(bundle["mimeType"], "application/zip");
    EXPECT_TRUE(std::regex_match(bundle["fileName"].get<std::string>(),
                                 std::regex(R"(recent-logs-UTC\+0800_\d{4}-\d{2}-\d{2}-\d{2}-\d{2}Z\.zip)")))
        << bundle["fileName"];
    std::string archive;
    for (auto const& byte : bundle["bytes"])
        archive.push_back(static_cast<char>(byte.get<int>()));
    auto zip_path = m_home.base() / "recent.zip";
    log_test::write_file(zip_path, archive);
    auto listing = test_support::run_program({"/usr/bin/unzip", "-l", zip_path.string()});
    // The entry carries a fixed date, not the time of the run, so the listing can be matched
    // exactly.
    EXPECT_NE(listing.out.find("1980-01-01 00:00   " + log_name), std::string::npos) << listing.out;

    EXPECT_TRUE(answers[10]["ok"].is_null()) << answers[10];
    EXPECT_EQ(opener.arguments(), m_home.logs().string() + "\n");

    // The batch was queued before the process ended; the orderly exit lets the writer finish it.
    std::vector<std::string> events;
    for (auto const& line : log_test::lines_of(log_test::read_file(m_home.logs() / log_name))) {
        auto event = Json::parse(line)["event"].get<std::string>();
        if (event.starts_with("it.") || event.starts_with("batch."))
            events.push_back(event); // other areas of the program log too
    }
    // The single append comes first because it was requested first; batch.debug is missing because
    // of its level.
    EXPECT_EQ(events, (std::vector<std::string>{"it.one", "batch.one", "batch.two"}));
}

TEST_F(LogCommandsInvokeTest, ErrorTexts)
{
    auto answers = invoke({
        call("append_logs", {{"entries", Json(std::vector<Json>(201, {{"source", "s"}, {"event", "e"}}))}}),
        call("append_log", {{"entry", {{"event", "no source"}}}}),
        call("append_log", {{"entry", {{"source", 7}, {"event", "numeric source"}}}}),
    });
    EXPECT_EQ(answers[1]["error"], "log batch exceeds maximum entry count: 201 > 200");
    EXPECT_NE(answers[2]["error"].get<std::string>().find("missing field `source`"), std::string::npos) << answers[2];
    EXPECT_NE(answers[3]["error"].get<std::string>().find("invalid type: integer `7`, expected a string"),
              std::string::npos)
        << answers[3];

    // No home at all: both HOME and USERPROFILE are unset, so whatever needs a folder fails, while
    // the configuration is still answered.
    auto homeless = invoke(
        {
            call("get_log_paths"),
            call("get_recent_runtime_logs"),
            call("create_recent_logs_zip"),
            call("open_log_folder"),
            call("append_log", {{"entry", {{"source", "ui"}, {"event", "e"}}}}),
            call("get_runtime_log_config"),
        },
        false);
    EXPECT_EQ(homeless[1]["error"], "failed to resolve log paths");
    EXPECT_EQ(homeless[2]["error"], "failed to resolve log directory");
    EXPECT_EQ(homeless[3]["error"], "failed to resolve log directory");
    EXPECT_EQ(homeless[4]["error"], "failed to resolve log directory");
    EXPECT_EQ(homeless[5]["error"], "failed to resolve log directory");
    EXPECT_EQ(homeless[6]["ok"]["logToFile"], true);
}

// A FIFO under the name the next log file would take answers `append_log` with an error at once, and the
// program keeps answering: the writer never waits for a reader while it holds the log lock.
TEST_F(LogCommandsInvokeTest, AFifoNamedAsTheCurrentLogFileIsAnErrorNotAWait)
{
    fs::create_directories(m_home.logs());
    auto now = std::time(nullptr);
    // Both the current and the next minute are blocked, since the program may start after the
    // minute turns: at 10:59:59 the names end in 10-59 and 11-00.
    for (auto minute : {now, now + 60}) {
        std::tm utc{};
        // UTC time goes into the name although the prefix states the local offset, matching the
        // names the program makes.
        gmtime_r(&minute, &utc);
        char name[64];
        std::strftime(name, sizeof name, "UTC+0800_%Y-%m-%d-%H-%MZ.log", &utc);
        ASSERT_EQ(mkfifo((m_home.logs() / name).c_str(), 0600), 0) << name;
    }
    auto started = std::chrono::steady_clock::now();
    auto answers = invoke({
        call("append_log", {{"entry", {{"source", "ui"}, {"event", "into.the.fifo"}}}}),
        call("ping"),
    });
    // Opening a FIFO for writing blocks until a reader appears, and none does here, so a blocking
    // open would run past this bound or hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(answers[1]["error"], "log file is not a regular file") << answers[1];
    EXPECT_TRUE(answers[2].contains("ok")) << answers[2];
}

// What an answered append_logs queued is on file for the read that follows it, though a thread of its own writes it.
TEST_F(LogCommandsInvokeTest, TheBatchesAnsweredBeforeAReadAreInIt)
{
    std::vector<Json> requests;
    // 10 batches of 20 give 200 distinct events: entry 7 of batch 3 is queued.67.
    for (int batch = 0; batch < 10; ++batch) {
        Json entries = Json::array();
        for (int i = 0; i < 20; ++i)
            entries.push_back({{"source", "ui"}, {"event", "queued." + std::to_string(batch * 20 + i)},
                               {"message", std::string(200, 'm')}});
        requests.push_back(call("append_logs", {{"entries", entries}}));
    }
    requests.push_back(call("get_recent_runtime_logs", {{"limit", 0}}));
    auto answers = invoke(requests);
    // A set, so a line written twice cannot make up for a lost one.
    std::set<std::string> events;
    for (auto const& file : answers[11]["ok"]) {
        std::string bytes;
        for (auto const& byte : file["bytes"])
            bytes.push_back(static_cast<char>(byte.get<int>()));
        for (auto const& line : log_test::lines_of(bytes))
            if (auto event = Json::parse(line)["event"].get<std::string>(); event.starts_with("queued."))
                events.insert(event);
    }
    EXPECT_EQ(events.size(), 200u) << answers[11].dump().substr(0, 300);
}

// A burst of batches is read ahead of its turn, yet every line acts in input order around a call that changes
// what is written, and each is answered under its own number; a lone batch is answered while the input stays open.
TEST_F(LogCommandsInvokeTest, ABurstOfBatchesActsInInputOrderAndEachLineIsAnswered)
{
    auto batch = [](std::vector<std::pair<char const*, std::string>> const& entries) {
        Json list = Json::array();
        for (auto const& [level, event] : entries)
            list.push_back({{"source", "ui"}, {"event", event}, {"level", level}});
        return call("append_logs", {{"entries", list}});
    };
    std::vector<std::string> expected_events = {"burst.lone"};
    test_support::TempDir home;
    {
        // The inner scope ends the process before its log files are read. This local object hides
        // the fixture's invoke, because the input has to stay open between lines.
        gateway_test::KelvoInvokeProcess invoke(home, {{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}});
        auto lone = invoke.call("append_logs", batch({{"info", "burst.lone"}})["args"]);
        ASSERT_TRUE(lone);
        EXPECT_EQ((*lone)["ok"], 1) << *lone;

        std::vector<std::string> burst;
        for (int k = 0; k < 6; ++k) {
            auto const event = "burst." + std::to_string(k);
            burst.push_back(batch({{"info", event}, {"warn", event + ".warn"}}).dump());
            expected_events.insert(expected_events.end(), {event, event + ".warn"});
        }
        burst.push_back(call("set_runtime_log_config", {{"logToFile", true}, {"logLevels", {"error"}}}).dump());
        burst.push_back(batch({{"info", "burst.filtered"}, {"error", "burst.kept"}}).dump());
        burst.push_back(R"({"cmd":"append_logs","args":{"entries":[)");
        burst.push_back(batch({{"error", "burst.last"}}).dump());
        expected_events.insert(expected_events.end(), {"burst.kept", "burst.last"});
        invoke.send_lines(burst);

        std::map<std::uint64_t, Json> answers; // in whatever order they come
        // Ids 2 to 11: the lone call took 1 and the burst has 10 lines, so end is 12.
        auto const end = 2 + burst.size();
        while (answers.size() < burst.size()) {
            // Lines without an id count as 0 and are passed over.
            auto answer = invoke.read_until([end](Json const& line) {
                auto const id = line.value("id", std::uint64_t{0});
                return id >= 2 && id < end;
            });
            ASSERT_TRUE(answer) << answers.size() << " of " << burst.size() << " lines answered";
            auto const id = (*answer)["id"].get<std::uint64_t>();
            // Keyed by id, so an answer sent twice does not raise the size, and a missing one
            // makes the loop read on until read_until gives up.
            answers[id] = std::move(*answer);
        }
        for (std::uint64_t id = 2; id < 8; ++id)
            EXPECT_EQ(answers[id]["ok"], 2) << answers[id];
        EXPECT_TRUE(answers[8].contains("ok")) << answers[8];
        EXPECT_EQ(answers[9]["ok"], 2) << answers[9];
        EXPECT_EQ(answers[10]["error"], "request line is not valid JSON") << answers[10];
        EXPECT_EQ(answers[11]["ok"], 1) << answers[11];
        // The process must end in good order first, since queued batches may still be written on
        // its way out.
        ASSERT_TRUE(invoke.finish(std::chrono::seconds(30)));
    }
    std::vector<fs::path> files; // named by the minute they were opened in, so in order by name
    for (auto const& file : fs::directory_iterator(home / ".kelvo-enterprise/logs"))
        files.push_back(file.path());
    // The fields of the name are zero-padded from year to minute, so sorting by text is sorting by
    // time.
    std::ranges::sort(files);
    std::vector<std::string> events;
    for (auto const& file : files)
        for (auto const& line : log_test::lines_of(log_test::read_file(file))) {
            auto event = Json::parse(line)["event"].get<std::string>();
            if (event.starts_with("burst."))
                events.push_back(event);
        }
    // Equality covers order, loss, duplicates and the absence of burst.filtered in one check.
    EXPECT_EQ(events, expected_events);
}

} // namespace
