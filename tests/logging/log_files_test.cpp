/*
 * Fixes the rules that runtime log file names follow, from parsing to choosing the next name. A
 * name is split into a key (optional offset prefix plus minute) and a numeric index, and that pair
 * is what the sorting, the next-name choice and the folder scan are then checked on. The rules
 * have to agree: a newly chosen name must sort after the files already there. The parsing,
 * ordering and next-name tests work on strings alone, while the last two touch a temporary folder
 * and the TZ variable.
 */
#include "logging/log_files.h"

#include "logging/log_test_support.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(LogFileNames, ParsedKeyAndIndex)
{
    // An empty `expected` means the name must be rejected.
    struct Row {
        char const* name;
        std::optional<std::pair<std::string, std::uint64_t>> expected;
    };
    // A missing suffix reads as index 0, so an explicit "-0" is refused, while a plus sign before
    // the digits is accepted. The two 20-digit rows sit on either side of the 64-bit limit: the
    // largest value parses, and one more is rejected instead of wrapping to 0.
    Row const rows[] = {
        {"UTC+0800_2025-03-04-05-06Z.log", std::pair{"UTC+0800_2025-03-04-05-06Z", 0}},
        {"UTC-0530_2025-03-04-05-06Z-2.log", std::pair{"UTC-0530_2025-03-04-05-06Z", 2}},
        {"UTC+0800_2025-03-04-05-06Z-+7.log", std::pair{"UTC+0800_2025-03-04-05-06Z", 7}},
        {"2025-01-01-00-00.log", std::pair{"2025-01-01-00-00", 0}},
        {"2025-01-01-00-00-12.log", std::pair{"2025-01-01-00-00", 12}},
        {"9999-99-99-99-99.log", std::pair{"9999-99-99-99-99", 0}}, // only the shape is checked
        {"UTC+0800_2025-03-04-05-06Z-18446744073709551615.log",
         std::pair{"UTC+0800_2025-03-04-05-06Z", 18446744073709551615ull}},
        {"UTC+0800_2025-03-04-05-06Z-0.log", std::nullopt},
        {"UTC+0800_2025-03-04-05-06Z-.log", std::nullopt},
        {"UTC+0800_2025-03-04-05-06Z-1x.log", std::nullopt},
        {"UTC+0800_2025-03-04-05-06Z-18446744073709551616.log", std::nullopt},
        {"2025-01-01-00-0.log", std::nullopt}, // 15-character stem
        {"2025-01-01-00-00.txt", std::nullopt},
        {"UTC*0800_2025-03-04-05-06Z.log", std::nullopt},
        {"UTC+08a0_2025-03-04-05-06Z.log", std::nullopt},
        {"UTC+0800-2025-03-04-05-06Z.log", std::nullopt},
        {"UTC+0800_2025-03-04-05-06X.log", std::nullopt},
        {"2025/01-01-00-00.log", std::nullopt},
        {"recent.log", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = logging::parse_runtime_log_name(row.name);
        // A mismatch must end the test here, because the lines below dereference both optionals.
        ASSERT_EQ(parsed.has_value(), row.expected.has_value());
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->key, row.expected->first);
        EXPECT_EQ(parsed->index, row.expected->second);
    }
    // The bare time is exactly 16 characters, without offset prefix or trailing Z.
    EXPECT_TRUE(logging::is_valid_time_key("2025-03-04-05-06"));
    EXPECT_FALSE(logging::is_valid_time_key("2025-03-04-05-6"));
    EXPECT_FALSE(logging::is_valid_time_key("2025_03-04-05-06"));
}

// Every name passed in must parse, since the result is dereferenced unchecked. The bare name is
// stored as the path, so it can be read back after sorting.
std::vector<std::string> ordered(std::vector<std::string> names)
{
    std::vector<logging::ParsedLogFile> files;
    for (auto const& name : names) {
        auto parsed = logging::parse_runtime_log_name(name);
        files.push_back({name, parsed->key, parsed->index});
    }
    logging::sort_log_files(files);
    std::vector<std::string> result;
    for (auto const& file : files)
        result.push_back(file.path.string());
    return result;
}

TEST(LogFileOrder, TimeThenIndexThenOffset)
{
    struct Row {
        char const* name;
        std::vector<std::string> input;
        std::vector<std::string> expected;
    };
    // Each input is the reverse of its expected order, so a sort that did nothing would fail every
    // row. Plain text order would fail too where "-10" meets "-9", or where +0000 at 01-30 meets
    // +0100 at 00-59.
    Row const rows[] = {
        {"same key, higher index last",
         {"UTC+0800_2025-01-31-08-05Z-2.log", "UTC+0800_2025-01-31-08-05Z.log"},
         {"UTC+0800_2025-01-31-08-05Z.log", "UTC+0800_2025-01-31-08-05Z-2.log"}},
        {"legacy names first",
         {"UTC+0800_2020-01-01-00-00Z.log", "2025-01-01-00-00.log"},
         {"2025-01-01-00-00.log", "UTC+0800_2020-01-01-00-00Z.log"}},
        {"index is numeric",
         {"UTC+0800_2025-01-31-08-05Z-10.log", "UTC+0800_2025-01-31-08-05Z-9.log"},
         {"UTC+0800_2025-01-31-08-05Z-9.log", "UTC+0800_2025-01-31-08-05Z-10.log"}},
        // Daylight saving ends: +0100 becomes +0000, and the newer file must still be the current one.
        {"offset change keeps time order",
         {"UTC+0000_2025-10-26-01-30Z.log", "UTC+0100_2025-10-26-00-59Z.log"},
         {"UTC+0100_2025-10-26-00-59Z.log", "UTC+0000_2025-10-26-01-30Z.log"}},
        {"westward travel",
         {"UTC-0500_2025-06-02-10-00Z.log", "UTC+0800_2025-06-01-10-00Z.log"},
         {"UTC+0800_2025-06-01-10-00Z.log", "UTC-0500_2025-06-02-10-00Z.log"}},
        {"same minute, offset last",
         {"UTC+0900_2025-06-01-10-00Z.log", "UTC+0800_2025-06-01-10-00Z.log"},
         {"UTC+0800_2025-06-01-10-00Z.log", "UTC+0900_2025-06-01-10-00Z.log"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ordered(row.input), row.expected);
    }
}

TEST(LogFileNames, NextNameSortsLast)
{
    // Keeps the order given, so the lists below are written already sorted.
    auto files_of = [](std::vector<std::string> names) {
        std::vector<logging::ParsedLogFile> files;
        for (auto const& name : names) {
            auto parsed = logging::parse_runtime_log_name(name);
            files.push_back({name, parsed->key, parsed->index});
        }
        return files;
    };
    std::string const key = "UTC+0800_2025-03-04-05-06Z";
    EXPECT_EQ(logging::next_log_file_name({}, key), key + ".log");
    EXPECT_EQ(logging::next_log_file_name(files_of({key + ".log"}), key), key + "-1.log");
    // The gap at 1 and 2 is not filled: "-1" would sort before the existing "-3".
    EXPECT_EQ(logging::next_log_file_name(files_of({key + ".log", key + "-3.log"}), key), key + "-4.log");
    // Index 7 belongs to an earlier minute, so the new minute starts again without a suffix.
    EXPECT_EQ(logging::next_log_file_name(files_of({"UTC+0800_2025-03-04-05-05Z-7.log"}), key), key + ".log");
    // The offset changed within the minute: the new file takes the next index so that it still sorts last.
    EXPECT_EQ(logging::next_log_file_name(files_of({"UTC+0900_2025-03-04-05-06Z-2.log"}), key), key + "-3.log");
}

TEST(CollectParsedLogFiles, OnlyRegularFilesWithLogNames)
{
    log_test::TempDir dir;
    auto folder = dir.path();
    for (auto name : {"UTC+0800_2025-03-04-05-06Z.log", "2025-01-01-00-00.log", "UTC+0800_2025-03-04-05-06Z-0.log",
                      "2025-01-01-00-0.log", "notes.txt"})
        log_test::write_file(folder / name, "x\n");
    // This folder and the link below both have valid log names, so only their file type can
    // exclude them. The link is left out although its target is a regular file.
    fs::create_directory(folder / "UTC+0800_2025-03-04-05-07Z.log");
    fs::create_symlink(folder / "2025-01-01-00-00.log", folder / "UTC+0800_2025-03-04-05-08Z.log");
    // The byte 0xFF never occurs in valid UTF-8; such a name must be passed over without failing
    // the scan.
    log_test::write_file(folder / "name-\xFF-2025-01-01-00-00.log", "not UTF-8\n");

    auto files = logging::collect_parsed_log_files(folder);
    ASSERT_TRUE(files.has_value()) << files.error();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].path, folder / "2025-01-01-00-00.log");
    EXPECT_EQ((*files)[1].path, folder / "UTC+0800_2025-03-04-05-06Z.log");
    EXPECT_EQ((*files)[1].key, "UTC+0800_2025-03-04-05-06Z");

    // A folder that does not exist counts as empty, whereas a path that is a file is an error.
    auto missing = logging::collect_parsed_log_files(folder / "missing");
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty());

    auto not_a_folder = logging::collect_parsed_log_files(folder / "notes.txt");
    ASSERT_FALSE(not_a_folder.has_value());
    EXPECT_EQ(not_a_folder.error(), "Not a directory");
}

TEST(CurrentLogFileKey, OffsetAndUtcMinute)
{
    using namespace std::chrono;
    // The 42 seconds are dropped. The offset changes only the prefix and the clock part stays in
    // UTC: at +0800 the local time is 13:06, yet the key says 05-06.
    logging::LogInstant instant{sys_days(2025y / March / 4).time_since_epoch() + 5h + 6min + 42s};
    EXPECT_EQ(logging::log_file_key(instant, {8 * 3600}), "UTC+0800_2025-03-04-05-06Z");
    EXPECT_EQ(logging::log_file_key(instant, {-(3 * 3600 + 30 * 60)}), "UTC-0330_2025-03-04-05-06Z");

    log_test::ScopedEnv env;
    env.set("TZ", "Asia/Shanghai");
    auto key = logging::current_log_file_key();
    // 9 characters of prefix, 16 of time and the Z make 26. The length is asserted first because
    // `substr` throws when its start lies past the end.
    ASSERT_EQ(key.size(), 26u);
    EXPECT_EQ(key.substr(0, 9), "UTC+0800_");
    EXPECT_TRUE(logging::is_valid_time_key(key.substr(9, 16)));
    EXPECT_EQ(key.back(), 'Z');
}

} // namespace
