/*
 * Checks how runtime log files are found, counted, read and packed into a zip, using real files
 * under a temporary home folder. The fixture writes twelve one-line files whose names sort by
 * date, and its tests compare what the library picks with the tail of that list. The archive test
 * then has the system's unzip read the result. Tests without the fixture cover paths, line
 * counting, a folder that is absent or cannot be listed, and a line total that would overflow.
 */
#include "logging/recent_logs.h"

#include "logging/log_files.h"

#include "logging/log_test_support.h"
#include "support/program_runner.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using log_test::TempHome;
using log_test::write_file;

std::span<std::uint8_t const> bytes_of(std::string const& text)
{
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

TEST(GetLogPaths, CurrentFileOrWhereTheNextStarts)
{
    TempHome home;
    auto empty = logging::get_log_paths();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->app_home, home.home().string());
    EXPECT_EQ(empty->log_dir, home.logs().string());
    auto expected_prefix = (home.logs() / "UTC+0800_").string();
    EXPECT_EQ(empty->app_log_path.rfind(expected_prefix, 0), 0u) << empty->app_log_path;
    EXPECT_TRUE(empty->app_log_path.ends_with("Z.log"));
    // The time part has 17 characters, as in 2025-01-31-08-05Z, and .log adds 4.
    EXPECT_EQ(empty->app_log_path.size(), expected_prefix.size() + 17 + 4);

    write_file(home.logs() / "UTC+0800_2025-01-31-08-05Z.log", "a\n");
    write_file(home.logs() / "UTC+0800_2025-01-31-08-05Z-2.log", "b\n");
    // Both names carry the same minute, and the one with -2 counts as the later. Plain byte order
    // would put it first, since '-' (0x2D) sorts below '.' (0x2E).
    EXPECT_EQ(logging::get_log_paths()->app_log_path, (home.logs() / "UTC+0800_2025-01-31-08-05Z-2.log").string());

    auto json = logging::to_ordered_json(*logging::get_log_paths());
    std::vector<std::string> keys;
    for (auto const& item : json.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"appHome", "logDir", "appLogPath"}));

    home.env().unset("HOME");
    EXPECT_FALSE(logging::get_log_paths().has_value());
}

TEST(CountLogLines, NonBlankPiecesBetweenLineFeeds)
{
    struct Row {
        char const* name;
        std::string content;
        std::uint64_t expected;
    };
    // A piece counts when it holds at least one byte that is not white space. The first row splits
    // into a record, a space with a carriage return, a record and an empty tail, which gives 2.
    Row const rows[] = {
        {"two records, blank line, final line feed", "{\"a\":1}\n \r\n{\"b\":2}\n", 2},
        {"no final line feed", "one\ntwo", 2},
        {"only white space", " \t\f\r\n\n", 0},
        {"empty", "", 0},
        {"high bytes count", "\xC3\xA9\n", 1},
        {"vertical tab is not white space here", "\v\n", 1},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(logging::count_log_lines(bytes_of(row.content)), row.expected);
    }
}

class RecentLogsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The day is padded to two digits so that name order equals date order: 09 sorts before
        // 10.
        for (int i = 1; i <= 12; ++i) {
            auto name = "UTC+0800_2025-01-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "-00-00Z.log";
            m_names.push_back(name);
            write_file(m_home.logs() / name, "{\"n\":" + std::to_string(i) + "}\n");
        }
    }
    std::vector<std::string> names_for(std::uint64_t limit)
    {
        auto files = logging::get_recent_runtime_logs(limit);
        EXPECT_TRUE(files.has_value());
        std::vector<std::string> names;
        for (auto const& file : *files)
            names.push_back(file.file_name);
        return names;
    }
    std::vector<std::string> last(std::size_t count)
    {
        return std::vector<std::string>(m_names.end() - static_cast<std::ptrdiff_t>(count), m_names.end());
    }

    TempHome m_home;
    std::vector<std::string> m_names;
};

TEST_F(RecentLogsTest, LimitPicksTheNewestInLogFileOrder)
{
    EXPECT_EQ(names_for(logging::DEFAULT_RECENT_LOG_LIMIT), last(10));
    // A limit of 0 still yields one file, and 1000 yields the twelve that exist.
    EXPECT_EQ(names_for(0), last(1));
    EXPECT_EQ(names_for(3), last(3));
    EXPECT_EQ(names_for(1000), last(12));
    auto files = *logging::get_recent_runtime_logs(1);
    EXPECT_EQ(files[0].line_count, 1u);
    EXPECT_EQ(std::string(files[0].bytes.begin(), files[0].bytes.end()), "{\"n\":12}\n");
}

TEST_F(RecentLogsTest, UnreadableFileIsSkippedButUsesItsPlace)
{
    // As if retention deleted the newest file between the listing and the read.
    auto unreadable = m_home.logs() / m_names[11];
    // The limit of 2 picks the eleventh and twelfth files before anything is read. The twelfth
    // then gives no content, and the tenth does not move up to replace it, so one file is left.
    auto files = logging::recent_runtime_logs_in(m_home.logs(), 2, [&](fs::path const& path) {
        return path == unreadable ? std::nullopt : logging::read_log_file(path);
    });
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].file_name, m_names[10]);
}

TEST_F(RecentLogsTest, ArchiveHoldsTheFilesInOrderWithFixedDates)
{
    auto bundle = logging::create_recent_logs_zip(2);
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    EXPECT_EQ(bundle->mime_type, "application/zip");
    EXPECT_EQ(bundle->line_count, 2u);
    EXPECT_EQ(bundle->file_name.rfind("recent-logs-UTC+0800_", 0), 0u) << bundle->file_name;
    EXPECT_TRUE(bundle->file_name.ends_with("Z.zip"));
    EXPECT_EQ(bundle->file_name.size(), std::string("recent-logs-").size() + 26 + 4);

    auto path = m_home.base() / "recent.zip";
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before unzip opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<char const*>(bundle->bytes.data()), static_cast<std::streamsize>(bundle->bytes.size()));
    auto list = test_support::run_program({"/usr/bin/unzip", "-l", path.string()});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    // A zip entry cannot hold a date before 1980-01-01, and a fixed date keeps the files' own
    // times out of the archive.
    auto first = list.out.find("1980-01-01 00:00   " + m_names[10]);
    auto second = list.out.find("1980-01-01 00:00   " + m_names[11]);
    EXPECT_NE(first, std::string::npos) << list.out;
    EXPECT_NE(second, std::string::npos) << list.out;
    EXPECT_LT(first, second);
    EXPECT_NE(list.out.find("2 files"), std::string::npos);

    auto info = test_support::run_program({"/usr/bin/unzip", "-Z", path.string()});
    // The 9 is the unpacked size of {"n":12} with its line feed, and defN shows that the entry is
    // deflated.
    EXPECT_NE(info.out.find("-rw-r--r--  2.0 unx        9 b- defN 80-Jan-01 00:00 " + m_names[11]), std::string::npos)
        << info.out;

    auto content = test_support::run_program({"/usr/bin/unzip", "-p", path.string(), m_names[11]});
    EXPECT_EQ(content.out, "{\"n\":12}\n");
}

TEST(RecentLogsErrors, MissingFolderOrHome)
{
    TempHome home;
    // A log folder that does not exist gives an empty list, not an error, while the zip treats
    // having nothing to pack as a failure.
    auto none = logging::get_recent_runtime_logs(10);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    auto no_zip = logging::create_recent_logs_zip(10);
    ASSERT_FALSE(no_zip.has_value());
    EXPECT_EQ(no_zip.error(), "no recent runtime logs available");

    // An ordinary file now takes the log folder's place, so the listing fails with the system's
    // own error text.
    write_file(home.home() / "logs", "a file, not a folder");
    auto unlistable = logging::get_recent_runtime_logs(10);
    ASSERT_FALSE(unlistable.has_value());
    EXPECT_EQ(unlistable.error(), "Not a directory");
    EXPECT_TRUE(logging::get_log_paths().has_value()) << "paths never fail on the listing";

    home.env().unset("HOME");
    EXPECT_EQ(logging::get_recent_runtime_logs(10).error(), "failed to resolve log directory");
    EXPECT_EQ(logging::create_recent_logs_zip(10).error(), "failed to resolve log directory");
}

TEST(PackRecentLogs, LineCountSaturates)
{
    // The first count is 2^64 - 2, so a wrapping addition of 5 would give 3 instead of the
    // maximum.
    std::vector<logging::RecentRuntimeLogFile> files = {
        {"a.log", {'x'}, std::numeric_limits<std::uint64_t>::max() - 1},
        {"b.log", {'y'}, 5},
    };
    auto bundle = logging::pack_recent_logs(files);
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->line_count, std::numeric_limits<std::uint64_t>::max());
}

} // namespace
