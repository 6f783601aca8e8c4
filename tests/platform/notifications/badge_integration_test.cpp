// The badge command through kelvo-invoke without a window shell: no tray was built, so every well-formed count
// is answered with null, and the dispatcher refuses counts that are no unsigned 32-bit integer.
#include "support/json.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

TEST(TrayBadgeCommand, WithoutATrayAnswersNullAndRefusesBadCounts)
{
    struct Row {
        std::string count;
        bool accepted;
    };
    Row const rows[] = { { "0", true }, { "12", true }, { "4294967295", true }, { "-1", false },
                         { "1.5", false }, { "4294967296", false }, { "\"3\"", false } };
    std::string input;
    for (auto const& row : rows)
        input += R"({"cmd":"set_task_notification_badge","args":{"count":)" + row.count + R"(,"tooltip":"t"}})" "\n";
    test_support::TempDir const home("badge-home");
    auto const run = test_support::run_program({ test_support::build_path("tools/kelvo-invoke") },
                                               { .input = input,
                                                 .env = { { "KELVO_DISABLE_GATEWAY_RUNTIME", "1" },
                                                          { "HOME", home.path().string() } },
                                                 .unset_env = { "DISPLAY" } });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<OrderedJson> answers(std::size(rows));
    for (auto const& line : test_support::lines_of(run.out)) {
        auto const json = OrderedJson::parse(line);
        if (json.contains("id") && json["id"].get<std::size_t>() - 1 < answers.size())
            answers[json["id"].get<std::size_t>() - 1] = json;
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].count);
        if (rows[i].accepted)
            EXPECT_EQ(answers[i].value("ok", OrderedJson("missing")), OrderedJson()) << answers[i].dump();
        else
            EXPECT_TRUE(answers[i].contains("error")) << answers[i].dump();
    }
}

} // namespace
