/*
 * Drives a batch queue and its writer thread through full, stuck, failing and draining states,
 * then the append call that puts log entries on file. The LogBatchWriter tests give the writer a
 * RecordingWrite function, whose hold and release decide when the thread may leave a write, so
 * states are reached by waiting for events, not by sleeping. The recorder is declared before the
 * writer because the write function points back to it. The AppendLogBatch tests use a temporary
 * home and poll its log folder, since a call can return before its lines are on disk.
 */
#include "logging/log_batch_writer.h"

#include "logging/log_input.h"
#include "logging/runtime_log_config.h"

#include "logging/end_like_the_program.h"
#include "logging/log_test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// The whole program's threads (the shared log writer, the waits for openers that keep running) are joined after
// its last test.
[[maybe_unused]] ::testing::Environment* const s_end_like_the_program =
    ::testing::AddGlobalTestEnvironment(new log_test::EndLikeTheProgram);

// A write function that records batches and can hold the writer thread inside a write.
class RecordingWrite {
public:
    logging::LogBatchWriter::WriteBatch function()
    {
        return [this](std::string_view batch) -> std::expected<void, std::string> {
            std::unique_lock lock(m_mutex);
            // Counted before the wait, so wait_entered can tell that the thread is inside a write
            // while the batch itself is not recorded yet.
            m_entered += 1;
            m_changed.notify_all();
            // The wait gives up the mutex while held, which lets the test call release, batches or
            // wait_entered meanwhile.
            m_changed.wait(lock, [&] { return !m_held; });
            m_batches.emplace_back(batch);
            m_changed.notify_all();
            if (batch == "fail")
                return std::unexpected(std::string("disk full"));
            return {};
        };
    }
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    bool wait_entered(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_entered >= count; });
    }
    bool wait_written(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_batches.size() >= count; });
    }
    std::vector<std::string> batches()
    {
        std::lock_guard lock(m_mutex);
        return m_batches;
    }

private:
    std::mutex m_mutex;
    // One condition serves the held writer and both test waits, so notify_all is used: notify_one
    // could wake a waiter whose condition is still false and leave the right one asleep.
    std::condition_variable m_changed;
    bool m_held = false;
    int m_entered = 0;
    std::vector<std::string> m_batches;
};

TEST(LogBatchWriter, FullQueueIsRefusedAtOnceAndShutdownDrainsIt)
{
    RecordingWrite recorder;
    // Held before the writer starts, so the first batch is sure to block.
    recorder.hold();
    auto writer = logging::LogBatchWriter::start(64, recorder.function());
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->offer("in progress").has_value());
    // The first batch must have left the queue before it is filled; if it still took a slot, the
    // 64th offer below would be refused.
    ASSERT_TRUE(recorder.wait_entered(1)) << "the thread took the first batch";
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE((*writer)->offer("queued " + std::to_string(i)).has_value()) << i;
    auto refused = (*writer)->offer("65th waiting");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "log batch queue is full");

    recorder.release();
    EXPECT_TRUE((*writer)->shutdown(2s)) << "queued batches are written before exit";
    auto batches = recorder.batches();
    // One batch in progress plus 64 queued make 65; the refused one is not among them, so the last
    // is number 63.
    ASSERT_EQ(batches.size(), 65u);
    EXPECT_EQ(batches.front(), "in progress");
    EXPECT_EQ(batches.back(), "queued 63");

    auto late = (*writer)->offer("after exit");
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "log batch writer is unavailable");
}

TEST(LogBatchWriter, ShutdownGivesUpAfterItsTimeout)
{
    RecordingWrite recorder;
    recorder.hold();
    auto writer = logging::LogBatchWriter::start(4, recorder.function());
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->offer("stuck").has_value());
    ASSERT_TRUE(recorder.wait_entered(1));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE((*writer)->shutdown(50ms));
    // The bound is far above 50 ms to allow for a slow machine, yet still shows that shutdown did
    // not wait for the held write.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // A timed-out shutdown can be called again; it succeeds once the held write is let go.
    recorder.release();
    EXPECT_TRUE((*writer)->shutdown(10s));
}

// A reader waits for the batches queued before it looked, and not past its limit.
TEST(LogBatchWriter, AWaitForTheQueuedBatchesEndsOnceTheyAreWritten)
{
    RecordingWrite recorder;
    recorder.hold();
    auto writer = logging::LogBatchWriter::start(8, recorder.function());
    ASSERT_TRUE(writer.has_value());
    EXPECT_TRUE((*writer)->wait_until_written(0ms)) << "nothing queued yet";
    for (auto const* batch : {"one", "two", "three"})
        ASSERT_TRUE((*writer)->offer(batch).has_value());
    // Makes sure the 20 ms wait fails because of the held write and not because the thread was
    // slow to start.
    ASSERT_TRUE(recorder.wait_entered(1));
    EXPECT_FALSE((*writer)->wait_until_written(20ms)) << "the writer is held inside the first batch";
    recorder.release();
    EXPECT_TRUE((*writer)->wait_until_written(10s));
    EXPECT_EQ(recorder.batches(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE((*writer)->shutdown(10s));
}

TEST(LogBatchWriter, FailedWriteIsReportedOnStandardErrorAndTheLoopGoesOn)
{
    RecordingWrite recorder;
    auto writer = logging::LogBatchWriter::start(4, recorder.function());
    ASSERT_TRUE(writer.has_value());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE((*writer)->offer("fail").has_value());
    ASSERT_TRUE((*writer)->offer("next").has_value());
    // Shutdown drains both batches, so the error text is complete before the capture is read; the
    // capture started before the first offer.
    ASSERT_TRUE((*writer)->shutdown(10s));
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[logging] background batch write failed: disk full\n");
    EXPECT_EQ(recorder.batches(), (std::vector<std::string>{"fail", "next"}));
}

// Builds count entries with events e0, e1 and so on. The parse result is dereferenced unchecked,
// so level and data must be values read_log_input accepts.
std::vector<logging::LogInput> entries(std::size_t count, std::string const& level = "info", Json data = nullptr)
{
    std::vector<logging::LogInput> list;
    for (std::size_t i = 0; i < count; ++i) {
        Json entry = {{"source", "ui"}, {"event", "e" + std::to_string(i)}, {"level", level}, {"data", data}};
        list.push_back(*logging::read_log_input(entry));
    }
    return list;
}

TEST(AppendLogBatch, ChecksBeforeQueuing)
{
    log_test::TempHome home;
    (void)logging::replace_runtime_log_config({});
    EXPECT_EQ(logging::append_log_batch(std::span<logging::LogInput const>()), 0u);

    auto too_many = logging::append_log_batch(entries(201));
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error(), "log batch exceeds maximum entry count: 201 > 200");

    // 600 strings of 2,000 bytes make 1,200,000 bytes an entry, so two entries exceed 2,097,152
    // while staying far below the entry limit.
    Json bulky = Json::array();
    for (int i = 0; i < 600; ++i)
        bulky.push_back(std::string(2000, 'b'));
    auto too_big = logging::append_log_batch(entries(2, "info", bulky));
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().rfind("log batch exceeds maximum byte size: ", 0), 0u) << too_big.error();
    EXPECT_NE(too_big.error().find(" > 2097152"), std::string::npos);

    EXPECT_EQ(logging::append_log_batch(entries(3, "debug")), 3u) << "filtered entries still count";
    EXPECT_FALSE(std::filesystem::exists(home.logs())) << "nothing was written for them";
}

TEST(AppendLogBatch, BatchReachesTheLogFile)
{
    log_test::TempHome home;
    (void)logging::replace_runtime_log_config({});
    ASSERT_EQ(logging::append_log_batch(entries(200)), 200u);
    std::string content;
    ASSERT_TRUE(log_test::wait_until([&] {
        // The folder may not exist yet; with an error code the iterator is then empty instead of
        // throwing, and the poll tries again.
        std::error_code ignored;
        for (auto const& entry : std::filesystem::directory_iterator(home.logs(), ignored))
            content = log_test::read_file(entry.path());
        // Compared with the full count so that a file read halfway through the write is read
        // again.
        return log_test::lines_of(content).size() == 200;
    }));
    auto lines = log_test::lines_of(content);
    EXPECT_EQ(Json::parse(lines.front())["event"], "e0");
    EXPECT_EQ(Json::parse(lines.back())["event"], "e199");
}

} // namespace

namespace {

std::shared_ptr<std::vector<logging::LogInput>> texts_of(std::size_t count, Json const& fields)
{
    auto kept = std::make_shared<std::vector<logging::LogInput>>();
    for (std::size_t i = 0; i < count; ++i) {
        Json entry = fields;
        entry["source"] = "ui";
        entry["event"] = "e" + std::to_string(i);
        // Without a level of its own, entry 0, 5, 10 and so on become debug: 10 of 50.
        if (!entry.contains("level"))
            entry["level"] = i % 5 == 0 ? "debug" : "info";
        kept->push_back(*logging::read_log_input(entry));
    }
    return kept;
}

// A line without its two time stamps, which are the call's own moment.
Json timeless(std::string const& line)
{
    Json record = Json::parse(line);
    record.erase("ts");
    record.erase("tsLocal");
    return record;
}

} // namespace

// A batch whose texts live on with it is made into lines by the writer thread: the lines the call itself would
// have written (their times aside), filtered by the levels at the call; a batch whose lines might pass the size
// limit is measured exactly at the call instead.
TEST(AppendLogBatch, ABatchKeptWithItsTextsGivesTheLinesTheCallWouldWrite)
{
    log_test::TempHome home;
    (void)logging::replace_runtime_log_config({});
    auto const kept = texts_of(50, {{"message", "tab\tquote\" \u00e9 \u0001"}, {"traceId", "t-1"}});
    auto const expected = log_test::lines_of(*logging::serialize_log_batch(*kept));
    ASSERT_EQ(expected.size(), 40U) << "the debug entries are filtered";
    // The count includes the 10 filtered entries, so 50 and not 40 is answered.
    EXPECT_EQ(logging::append_log_batch(logging::views_of(*kept), kept), 50u);
    std::vector<std::string> lines;
    ASSERT_TRUE(log_test::wait_until([&] {
        std::error_code ignored;
        for (auto const& entry : std::filesystem::directory_iterator(home.logs(), ignored))
            lines = log_test::lines_of(log_test::read_file(entry.path()));
        return lines.size() == expected.size();
    }));
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(timeless(lines[i]), timeless(expected[i])) << "line " << i;

    // A control byte takes six bytes once escaped in JSON: 11 fields of 2,000 make about 132,000
    // bytes an entry and 2,640,000 for 20, though the raw texts are just 440,000.
    Json escaped = Json::object();
    for (auto const* key : {"message", "category", "outcome", "traceId", "sessionId", "requestId", "mode",
             "workspace", "actor", "target", "component"})
        escaped[key] = std::string(2000, '\x01');
    escaped["level"] = "info";
    auto const bulky = texts_of(20, escaped);
    auto const size = logging::serialize_log_batch(*bulky)->size();
    ASSERT_GT(size, logging::MAX_BATCH_BYTES);
    auto const too_big = logging::append_log_batch(logging::views_of(*bulky), bulky);
    ASSERT_FALSE(too_big.has_value());
    // The size is the lines' own, measured at the call (time stamps vary in length by a few bytes).
    auto const stated = too_big.error();
    ASSERT_TRUE(stated.starts_with("log batch exceeds maximum byte size: ") && stated.ends_with(" > 2097152")) << stated;
    auto const measured = std::stoull(stated.substr(std::string_view("log batch exceeds maximum byte size: ").size()));
    EXPECT_NEAR(static_cast<double>(measured), static_cast<double>(size), 20 * 2 * 9.0); // 9 digits a stamp

    // 100 entries of 4,000 plain bytes are 400,000 bytes and fit, but at six bytes a character
    // they would be 2,400,000 and pass the limit, so a quick estimate cannot settle it.
    auto const long_plain = texts_of(100, {{"message", std::string(2000, 'a')}, {"target", std::string(2000, 'a')}});
    EXPECT_EQ(logging::append_log_batch(logging::views_of(*long_plain), long_plain), 100u)
        << "a batch that only might pass the limit is measured, not refused";
}
