#include "file_system/file_system_read.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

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

} // namespace file_system_read_test
