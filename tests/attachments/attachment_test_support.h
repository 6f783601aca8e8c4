// Shared pieces of the attachment tests: a temporary folder and writing files with a chosen age.
#pragma once

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace attachment_test {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

// Sets the last-write time of a file or folder (not following a link) to `age` before now.
inline void age_path(fs::path const& path, std::chrono::seconds age)
{
    auto const now = std::chrono::system_clock::now() - age;
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    timespec const times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline void write_test_file(fs::path const& path, std::string const& text = "x",
                       std::chrono::seconds age = std::chrono::seconds(0))
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    age_path(path, age);
}

inline constexpr std::chrono::seconds days(int count)
{
    return std::chrono::seconds(std::int64_t(count) * 86'400);
}

} // namespace attachment_test
