// A test fixture with a fresh, empty folder of its own (named for the suite and test, below the test temporary
// folder), removed again after the test.
#pragma once

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

class ScratchFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // NB: A parameterised test's names hold slashes, which would name a folder below one that does not exist.
        std::string stem = std::string(test->test_suite_name()) + "." + test->name();
        std::ranges::replace(stem, '/', '_');
        m_scratch.emplace(stem);
        m_folder = m_scratch->path();
    }

    void TearDown() override { m_scratch.reset(); }

    std::filesystem::path m_folder;

private:
    std::optional<TempDir> m_scratch;
};

} // namespace test_support
