#include "file_system/file_system_read.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>

namespace file_system_read_test {

namespace fs = std::filesystem;

// The bound is the largest content read; one byte more is refused.
TEST(ReadRegularFile, ReadsUpToItsBoundAndRefusesOneByteMore)
{
    test_support::TempDir dir("kelvo-read-bound");
    auto const path = dir.path() / "record.json";
    std::ofstream(path, std::ios::binary) << std::string(200'000, 'x');

    EXPECT_EQ(file_system::read_regular_file(path, 200'000).value().size(), 200'000u);
    EXPECT_EQ(file_system::read_regular_file(path, file_system::NO_READ_BOUND).value().size(), 200'000u);
    auto const over = file_system::read_regular_file(path, 199'999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().refusal, file_system::ReadRefusal::TooLarge);

    auto const missing = file_system::read_regular_file(dir.path() / "absent", 10);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_missing());
}

// A walk going down by descriptor opens only a real folder: a link to one, a file or a FIFO is refused at once.
TEST(OpenFolderForReadingAt, OpensOnlyARealFolder)
{
    test_support::TempDir dir("kelvo-read-folder-at");
    fs::create_directory(dir.path() / "folder");
    fs::create_directory_symlink("folder", dir.path() / "link");
    std::ofstream(dir.path() / "file") << "x";
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    auto const parent = file_system::open_folder_for_reading(dir.path());
    ASSERT_TRUE(parent);

    struct Row {
        char const* name;
        int error_number; // 0: opened
    };
    Row const rows[] = { { "folder", 0 }, { "link", ENOTDIR }, { "file", ENOTDIR }, { "pipe", ENOTDIR },
        { "missing", ENOENT } };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const opened = file_system::open_folder_for_reading_at(parent->fd(), row.name);
        EXPECT_EQ(opened ? 0 : opened.error().error_number, row.error_number);
    }
}

} // namespace file_system_read_test
