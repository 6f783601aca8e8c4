// A test fixture with a fresh, empty folder of its own (named for the suite and test under the test temporary
// folder), removed again after the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace test_support {

class ScratchFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
        m_folder = std::filesystem::path(::testing::TempDir()) / (std::string(test->test_suite_name()) + "." + test->name());
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    std::filesystem::path m_folder;
};

} // namespace test_support
