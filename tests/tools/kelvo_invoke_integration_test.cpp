// The headless driver answers through the real dispatcher, one line per call, ids = input line numbers.
#include "support/program_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

using nlohmann::json;
using test_support::lines_of;
using test_support::run_program;

namespace {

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

test_support::ProgramRun invoke(std::string const& input)
{
    return run_program({test_support::build_path("tools/kelvo-invoke")},
                       {.input = input, .env = {{"HOME", ::testing::TempDir()}}});
}

} // namespace

TEST(KelvoInvoke, AnswersPingAndUnknownNames)
{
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
    auto run = invoke("not json\n\n[1]\n{\"cmd\":5}\n{\"cmd\":\"ping\",\"args\":{\"extra\":1}}\n");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto answers = answers_by_id(run.out);
    ASSERT_EQ(answers.size(), 4u) << run.out;
    EXPECT_EQ(answers[1]["error"], "request line is not valid JSON");
    EXPECT_EQ(answers[3]["error"], "request line must be a JSON object");
    EXPECT_EQ(answers[4]["error"], "request line needs a text \"cmd\"");
    EXPECT_EQ(answers[5]["ok"], "pong");
}

TEST(KelvoInvoke, ArgumentErrorsAndUnbuiltBodies)
{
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
    for (int i = 0; i < 50; ++i)
        input += "{\"cmd\":\"list_sessions\",\"args\":{}}\n";
    auto run = invoke(input);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(answers_by_id(run.out).size(), 50u);
}
