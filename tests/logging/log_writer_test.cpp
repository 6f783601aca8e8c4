#include "logging/log_writer.h"

#include "logging/kept_buffer.h"
#include "logging/runtime_log_config.h"

#include "logging/log_test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using log_test::TempHome;

class LogWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_home.env().unset("KELVO_DEBUG");
        (void)logging::replace_runtime_log_config({});
    }
    void TearDown() override { (void)logging::replace_runtime_log_config({}); }

    // Every record of every log file, in file order.
    std::vector<Json> records()
    {
        std::vector<Json> all;
        auto files = logging::collect_parsed_log_files(m_home.logs());
        for (auto const& file : files.value_or(std::vector<logging::ParsedLogFile>{})) {
            for (auto const& line : log_test::lines_of(log_test::read_file(file.path)))
                all.push_back(Json::parse(line));
        }
        return all;
    }

    TempHome m_home;
};

TEST_F(LogWriterTest, NativeRecordsGoToAFileNamedByOffsetAndUtcMinute)
{
    logging::log_app_info("app.start", "started");
    logging::log_app_warn("app.slow", "slow start");
    logging::log_update_info("checking");
    logging::log_with_level(logging::LogLevel::Info, "gateway-runtime", "gateway.info", std::string("owned text"));

    auto names = log_test::file_names(m_home.logs());
    ASSERT_EQ(names.size(), 1u);
    std::regex const pattern(R"(UTC\+0800_\d{4}-\d{2}-\d{2}-\d{2}-\d{2}Z\.log)");
    EXPECT_TRUE(std::regex_match(*names.begin(), pattern)) << *names.begin();

    auto all = records();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["source"], "kelvo-shell");
    EXPECT_EQ(all[0]["component"], "desktop-app");
    EXPECT_EQ(all[0]["event"], "app.start");
    EXPECT_EQ(all[0]["level"], "info");
    EXPECT_EQ(all[0]["message"], "started");
    EXPECT_EQ(all[0]["timeZone"], "UTC+0800");
    EXPECT_EQ(all[1]["level"], "warn");
    EXPECT_EQ(all[2]["component"], "updater");
    EXPECT_EQ(all[2]["event"], "update.info");
    EXPECT_EQ(all[3]["message"], "owned text");
    EXPECT_TRUE(all[0]["tsLocal"].get<std::string>().ends_with("+08:00"));
    EXPECT_EQ(all[0].size(), 8u) << "no optional field beyond the message: " << all[0].dump();
}

TEST_F(LogWriterTest, ErrorsEchoOnStandardErrorAndDebugMirrorsTheRest)
{
    ::testing::internal::CaptureStderr();
    logging::log_app_info("quiet", "not echoed");
    logging::log_update_error("update failed");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "update failed\n");

    m_home.env().set("KELVO_DEBUG", "TRUE");
    ::testing::internal::CaptureStderr();
    logging::log_app_info("loud", "echoed");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "echoed\n");

    auto all = records();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1]["component"], "updater");
    EXPECT_EQ(all[1]["event"], "update.error");
    EXPECT_EQ(all[1]["level"], "error");
}

TEST_F(LogWriterTest, DisabledLevelsAreNotWritten)
{
    (void)logging::replace_runtime_log_config({"error"});
    logging::log_app_info("dropped", "info is off");
    EXPECT_FALSE(fs::exists(m_home.logs())) << "a dropped record touches nothing";
    ::testing::internal::CaptureStderr();
    logging::log_app_error("kept", "boom");
    (void)::testing::internal::GetCapturedStderr();
    auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["event"], "kept");
}

TEST_F(LogWriterTest, WriteLogReportsWhatLogWithLevelSwallows)
{
    logging::LogInput input;
    input.source = "template-install";
    input.event = "install.step";
    input.data = Json{{"accessToken", "abc"}, {"step", 3}};
    ASSERT_TRUE(logging::write_log(input).has_value());
    EXPECT_EQ(records().at(0)["data"], (Json{{"accessToken", "[REDACTED]"}, {"step", 3}}));

    m_home.env().set("HOME", "");
    auto failed = logging::write_log(input);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "failed to resolve log directory");
    logging::log_app_info("nowhere", "no home folder: dropped without a word");

    EXPECT_TRUE(logging::write_serialized_logs("").has_value()) << "an empty batch needs no folder";
}

// A record's line and data are built in buffers the thread keeps; a record built while they are held, or logged
// once the thread has let go of them (from a destructor that runs as the thread ends), gets buffers of its own.
TEST_F(LogWriterTest, RecordsBuiltWhileTheThreadsBuffersAreHeldOrGoneAreWhole)
{
    {
        logging::KeptBuffer outer(logging::KeptBufferUse::Line);
        outer.text() = "outer's text";
        logging::log_app_info("while.held", "built beside a held line buffer");
        logging::KeptBuffer inner(logging::KeptBufferUse::Line);
        EXPECT_TRUE(inner.text().empty());
        inner.text() = "inner's text";
        EXPECT_EQ(outer.text(), "outer's text");
    }
    struct LogsWhenDestroyed {
        ~LogsWhenDestroyed() { logging::log_app_info("thread.end", "logged as the thread ends"); }
    };
    std::thread([] {
        thread_local LogsWhenDestroyed destroyed_after_the_buffers; // made first, so destroyed last
        Json const data = {{"step", 1}};
        EXPECT_TRUE(logging::write_log(logging::LogInputView{.source = "s", .event = "in.thread", .data = &data}));
        logging::log_app_info("in.thread.too", "before the end");
    }).join();
    std::vector<std::string> events;
    for (auto const& record : records())
        events.push_back(record["event"]);
    EXPECT_EQ(events, (std::vector<std::string>{"while.held", "in.thread", "in.thread.too", "thread.end"}));
}

static void poison_and_write()
{
    logging::log_write_lock().poison_for_test();
    auto written = logging::write_serialized_logs("{}\n");
    std::exit(!written && written.error() == "log write lock poisoned" ? 0 : 1);
}

TEST(LogWriterDeathTest, PoisonedWriteLockIsReported)
{
    EXPECT_EXIT(poison_and_write(), ::testing::ExitedWithCode(0), "");
}

} // namespace
