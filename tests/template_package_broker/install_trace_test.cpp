/*
 * Checks the log records that an install trace leaves behind and the way an error text is reduced
 * to a code. A trace writes through the ordinary logging setup into a temporary home, and the
 * tests read the log files back, keeping just the trace's own events. The traces live in inner
 * scopes because a trace cut short writes its last record when it is destroyed, so the scope must
 * close before the records are read.
 */
#include "template_package_broker/diagnostics/install_trace.h"

#include "logging/log_files.h"
#include "logging/runtime_log_config.h"

#include "logging/log_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace trace = template_package_broker::diagnostics;

class InstallTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment variable and the runtime log config live outside the fixture object, so
        // both are put in a known state before each test.
        m_home.env().unset("KELVO_DEBUG");
        (void)logging::replace_runtime_log_config({});
    }

    // The stage records written so far, in order.
    std::vector<Json> it_records()
    {
        std::vector<Json> all;
        // If the log files can't be listed, this yields an empty result, and the size assertion in
        // the test then fails before any record is indexed.
        auto files = logging::collect_parsed_log_files(m_home.logs());
        for (auto const& file : files.value_or(std::vector<logging::ParsedLogFile> {})) {
            for (auto const& line : log_test::lines_of(log_test::read_file(file.path))) {
                auto record = Json::parse(line);
                // The default "" lets a record without an event key be skipped like one of another
                // event.
                if (record.value("event", "") == trace::INSTALL_TRACE_EVENT)
                    all.push_back(std::move(record));
            }
        }
        return all;
    }

    log_test::TempHome m_home;
};

TEST(InstallErrorCode, IsTheFirstKnownTokenOfTheText)
{
    struct Case {
        std::string text;
        std::string code;
    };
    // The prefix "template.package." has 17 characters, so 103 more make 120, the longest code
    // accepted, and 104 make 121, which is refused whole and not cut. A bare prefix is no code,
    // the earliest of two codes wins, and a non-ASCII letter directly in front does not hide one.
    std::vector<Case> const cases = {
        { "failed template.package.x1", "template.package.x1" },
        { "template.package.connector_admission_failed: the reason", "template.package.connector_admission_failed" },
        { R"({"code":"template.package.file_count_exceeded","details":{}})", "template.package.file_count_exceeded" },
        { "agent-core.template_lifecycle.task_occupied", "agent-core.template_lifecycle.task_occupied" },
        { "template.maintenance.busy then template.package.stage_failed", "template.maintenance.busy" },
        { "template.package", "unclassified_error" },
        { "template.package." + std::string(104, 'x'), "unclassified_error" }, // 121 characters
        { "template.package." + std::string(103, 'x') + " ok", "template.package." + std::string(103, 'x') },
        { "é" "template.package.a", "template.package.a" },
        { "task_occupied", "unclassified_error" },
        { "", "unclassified_error" },
    };
    for (auto const& [text, code] : cases)
        EXPECT_EQ(trace::install_error_code(text), code) << text;
}

TEST_F(InstallTraceTest, StagesCarryTheDataAndTheEndOutcome)
{
    {
        trace::InstallTrace steps("alpha");
        steps.stage("maintenance.begin.reserve");
        steps.stage("maintenance.begin.core_request");
        // Setting the operation or the archive size writes no record of its own; the values show
        // up from the next stage on, which is why records 0 and 1 lack them and record 2 has both.
        steps.operation("maint_1");
        steps.archive_bytes(42);
        steps.stage("maintenance.begin.persist_grant");
        steps.complete(std::expected<int, std::string>(std::unexpected("template.package.maintenance_recovery_required: x")));
        // Completing does not close the trace: a later stage still logs "started" and a second
        // completion is logged too. Three stages, a failure, a stage and a success give six
        // records, so destruction after a completion adds none.
        steps.stage("again");
        steps.complete(std::expected<void, std::string>());
    }
    auto const records = it_records();
    ASSERT_EQ(records.size(), 6U);
    std::vector<std::string> outcomes;
    for (auto const& record : records)
        outcomes.push_back(record["outcome"]);
    EXPECT_EQ(outcomes, (std::vector<std::string> { "started", "started", "started", "failed", "started", "succeeded" }));
    EXPECT_EQ(records[0]["data"]["operationId"], nullptr);
    EXPECT_FALSE(records[1]["data"].contains("archiveBytes"));
    // The elapsed time varies from run to run, so the record's own value is put into the expected
    // object; the comparison still proves that there are no further keys.
    EXPECT_EQ(records[2]["data"], (Json { { "templateId", "alpha" }, { "executionId", nullptr },
                                      { "operationId", "maint_1" }, { "archiveBytes", 42 },
                                      { "stage", "maintenance.begin.persist_grant" },
                                      { "elapsedMs", records[2]["data"]["elapsedMs"] } }));
    EXPECT_EQ(records[3]["data"]["errorCode"], "template.package.maintenance_recovery_required");
    EXPECT_EQ(records[3]["level"], "warn");
    EXPECT_EQ(records[5]["level"], "info");
    EXPECT_FALSE(records[5]["data"].contains("errorCode"));
    for (std::size_t index = 0; index < records.size(); ++index) {
        EXPECT_EQ(records[index]["component"], "template-package-install");
        EXPECT_EQ(records[index]["source"], "kelvo-shell");
        EXPECT_FALSE(records[index].contains("traceId"));
        EXPECT_FALSE(records[index].contains("message"));
        if (index > 0) {
            // Equal values are allowed because two records can fall within the same millisecond.
            EXPECT_GE(records[index]["data"]["elapsedMs"].get<std::uint64_t>(),
                records[index - 1]["data"]["elapsedMs"].get<std::uint64_t>());
        }
    }
}

TEST_F(InstallTraceTest, AnUnfinishedTraceEndsInterruptedAndAnExecutionIdIsTheTraceId)
{
    { trace::InstallTrace untouched("alpha"); }
    { trace::InstallTrace cut("beta", "exec_1"); cut.stage("broker.baseline"); }
    auto const records = it_records();
    // The untouched trace leaves one record, at stage "entry"; the other leaves a "started" and an
    // "interrupted" one, hence 1 + 2 = 3.
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[0]["outcome"], "interrupted");
    EXPECT_EQ(records[0]["level"], "warn");
    EXPECT_EQ(records[0]["data"]["stage"], "entry");
    EXPECT_EQ(records[2]["outcome"], "interrupted");
    EXPECT_EQ(records[2]["data"]["stage"], "broker.baseline");
    EXPECT_EQ(records[2]["traceId"], "exec_1");
}

} // namespace
