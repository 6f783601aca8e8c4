// The headless driver answers through the real dispatcher, one line per call, ids = input line numbers.
#include "support/program_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

using nlohmann::json;
using test_support::lines_of;
using test_support::run_program;

namespace {

// Feeds complete inputs to the headless driver and compares the JSON lines it prints. invoke()
// runs one process per input, and answers_by_id() files the answers under their input line number,
// because answers may arrive in a different order and share the output with event lines that have
// no id. When an id is answered twice the later answer replaces the earlier one, so the load test
// counts ids itself instead of using the map.
std::map<std::uint64_t, json> answers_by_id(std::string const& out)
{
    std::map<std::uint64_t, json> answers;
    for (auto const& line : lines_of(out)) {
        auto value = json::parse(line);
        if (value.contains("id"))
            answers[value["id"].get<std::uint64_t>()] = value;
    }
    return answers;
}

// The process gets an empty home folder, so what an earlier run or the developer left on disk
// cannot change an answer. The exit code is left for the caller to check.
test_support::ProgramRun invoke(std::string const& input)
{
    test_support::TempDir const home("kelvo-invoke-home");
    return run_program({test_support::build_path("tools/kelvo-invoke")},
                       {.input = input, .env = {{"HOME", home.path().string()}}});
}

} // namespace

TEST(KelvoInvoke, AnswersPingAndUnknownNames)
{
    // Command names are case-sensitive, so "Ping" is an unknown name and its error repeats the
    // spelling it was given.
    auto run = invoke("{\"cmd\":\"ping\"}\n{\"cmd\":\"Ping\"}\n");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Interface events (the Gateway's, for one) interleave with answers; only answers are compared.
    std::vector<json> answers;
    for (auto const& line : lines_of(run.out)) {
        auto value = json::parse(line);
        if (!value.contains("event"))
            answers.push_back(value);
    }
    ASSERT_EQ(answers.size(), 2u) << run.out;
    EXPECT_EQ(answers[0], json::parse(R"({"id":1,"ok":"pong"})"));
    EXPECT_EQ(answers[1], json::parse(R"({"id":2,"error":"Command Ping not found"})"));
}

TEST(KelvoInvoke, MalformedLinesGetErrorsAndBlankLinesKeepNumbering)
{
    // Seven lines go in and the blank second one gets no answer but still counts, so the answers
    // are 1 and 3 to 7. The sixth line holds a NUL between two calls, and its length has to be
    // given because a plain literal would end there: 14 + 1 + 14 characters and the newline make
    // 30.
    auto run = invoke("not json\n\n[1]\n{\"cmd\":5}\n{\"cmd\":\"ping\",\"args\":{\"extra\":1}}\n" +
                      std::string("{\"cmd\":\"ping\"}\0{\"cmd\":\"nope\"}\n", 30) + "{\"cmd\":\"ping\"}\n");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto answers = answers_by_id(run.out);
    ASSERT_EQ(answers.size(), 6u) << run.out;
    EXPECT_EQ(answers[1]["error"], "request line is not valid JSON");
    EXPECT_EQ(answers[3]["error"], "request line must be a JSON object");
    EXPECT_EQ(answers[4]["error"], "request line needs a text \"cmd\"");
    EXPECT_EQ(answers[5]["ok"], "pong");
    EXPECT_EQ(answers[6]["error"], "request line is not valid JSON") << "a NUL does not end the line's value";
    EXPECT_EQ(answers[7]["ok"], "pong");
}

TEST(KelvoInvoke, ArgumentErrorsAndUnbuiltBodies)
{
    // The last two expectations hold for a platform other than macOS: the picker refuses, and the
    // cursor position falls back to [0,0].
    auto run = invoke("{\"cmd\":\"renderer_fs_stat\"}\n"
                      "{\"cmd\":\"pick_native_files\",\"args\":{\"language\":\"en\",\"multiple\":true}}\n"
                      "{\"cmd\":\"get_screenshot_cursor_position\"}\n");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto answers = answers_by_id(run.out);
    ASSERT_EQ(answers.size(), 3u) << run.out;
    EXPECT_EQ(answers[1]["error"], "invalid args `path` for command `renderer_fs_stat`: command renderer_fs_stat "
                                   "missing required key path");
    EXPECT_EQ(answers[2]["error"], "native picker is only available on macOS");
    EXPECT_EQ(answers[3]["ok"], json::parse("[0,0]"));
}

TEST(KelvoInvoke, WaitsForAsynchronousAnswersAtEndOfInput)
{
    std::string input;
    // The input ends while calls may still be running. Fifty different ids in the output show that
    // the driver finishes them before it exits.
    for (int i = 0; i < 50; ++i)
        input += "{\"cmd\":\"list_sessions\",\"args\":{}}\n";
    auto run = invoke(input);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(answers_by_id(run.out).size(), 50u);
}

// Answers come from pool threads while the driver reads its input; a line written twice or torn in two
// would show here as an id answered twice or a line that is not one JSON value.
TEST(KelvoInvoke, EveryCallIsAnsweredExactlyOnceUnderLoad)
{
    constexpr int CALLS = 300;
    std::string input;
    for (int i = 0; i < CALLS; ++i) {
        // The calls rotate through three ways of answering, 100 calls each, so that lines written
        // from different threads meet on the same output.
        switch (i % 3) {
        case 0: input += "{\"cmd\":\"list_sessions\",\"args\":{}}\n"; break;                   // task pool
        case 1: input += "{\"cmd\":\"renderer_fs_stat\",\"args\":{\"path\":\"/nope\"}}\n"; break; // blocking pool
        default: input += "{\"cmd\":\"ping\"}\n"; break;                                       // inline
        }
    }
    // A race between writers depends on timing, so the same input is run five times; the trace
    // names the run that failed.
    for (int run_index = 0; run_index < 5; ++run_index) {
        SCOPED_TRACE(run_index);
        auto run = invoke(input);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::map<std::uint64_t, int> seen;
        for (auto const& line : lines_of(run.out)) {
            // The form of parse without exceptions returns a discarded value for bad input, so the
            // failure message can show the torn line.
            auto value = json::parse(line, nullptr, false);
            ASSERT_FALSE(value.is_discarded()) << "torn line: " << line;
            if (value.contains("id"))
                ++seen[value["id"].get<std::uint64_t>()];
        }
        // The number of different ids shows that none is missing. The loop after it shows that
        // none was answered twice.
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(CALLS));
        for (auto const& [id, times] : seen)
            ASSERT_EQ(times, 1) << "id " << id;
    }
}

// Records reach the caller with their fields in the order the record declares, not sorted.
TEST(KelvoInvoke, RecordAnswersKeepTheirDeclaredKeyOrder)
{
    test_support::TempDir const home("kelvo-invoke-home");
    test_support::TempDir const key_order("kelvo-invoke-key-order");
    auto const& folder = key_order.path();
    std::filesystem::create_directories(folder / "child");
    json grant = {{"cmd", "renderer_fs_allow_paths"}, {"args", {{"items", {{{"path", folder}, {"recursive", true}}}}}}};
    struct Row {
        char const* name;
        json request;
        // An empty pointer means the whole answer, and "/0" the first element of a list.
        char const* pointer; // where the record sits in the answer
        std::vector<std::string> keys;
    };
    std::vector<Row> const rows = {
        {"gateway diagnostics", {{"cmd", "get_gateway_diagnostics"}}, "",
         {"status", "runtimeInstanceId", "pid", "attempt", "disabled", "gatewayPath", "nodeBinary", "retryDelayMs",
          "version", "schema", "health", "capability", "lastError", "lastExitReason", "updatedAtMs"}},
        {"log paths", {{"cmd", "get_log_paths"}}, "", {"appHome", "logDir", "appLogPath"}},
        {"log config", {{"cmd", "get_runtime_log_config"}}, "", {"logToFile", "logLevels"}},
        {"file stat", {{"cmd", "renderer_fs_stat"}, {"args", {{"path", folder}}}}, "", {"isFile", "isDirectory", "size"}},
        {"folder entry", {{"cmd", "renderer_fs_read_dir"}, {"args", {{"path", folder}}}}, "/0",
         {"name", "path", "isDirectory"}},
        {"delete outcome", {{"cmd", "renderer_fs_delete_paths"}, {"args", {{"paths", {folder / "missing"}}}}}, "/0",
         {"path", "ok", "error"}},
        {"keyboard status", {{"cmd", "get_keyboard_input_status"}}, "", {"sourceId", "isEnglish", "needsWarning"}},
    };
    std::string input = grant.dump() + "\n";
    for (auto const& row : rows)
        input += row.request.dump() + "\n";
    auto run = test_support::run_program({test_support::build_path("tools/kelvo-invoke")},
                                         {.input = input,
                                          .env = {{"HOME", home.path().string()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The ordered type is needed here: plain json sorts its keys on parsing and would hide the
    // order under test.
    std::map<std::uint64_t, nlohmann::ordered_json> answers;
    for (auto const& line : lines_of(run.out)) {
        auto value = nlohmann::ordered_json::parse(line);
        if (value.contains("id"))
            answers[value["id"].get<std::uint64_t>()] = value;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // Ids start at 1 and the grant has the first, so row 0 is answered under id 2. If an
        // answer is missing, the lookup creates a null, which fails the next check instead of
        // reading past the end.
        auto const& answer = answers[i + 2];
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        auto const& record = answer["ok"].at(nlohmann::ordered_json::json_pointer(rows[i].pointer));
        std::vector<std::string> keys;
        for (auto const& item : record.items())
            keys.push_back(item.key());
        // Comparing the whole list catches a key that was added, dropped or moved. A change to one
        // of these records has to be made in the table as well.
        EXPECT_EQ(keys, rows[i].keys);
    }
}
