// A test environment that, after a program's last test, asks the process's own threads to stop and joins them, as
// the program's end does, so none outlives main. A test file whose code starts such threads registers it once:
//     [[maybe_unused]] auto* const s_join = ::testing::AddGlobalTestEnvironment(new test_support::JoinProcessThreads);
#pragma once

#include "support/process_threads.h"

#include <gtest/gtest.h>

#include <chrono>

namespace test_support {

class JoinProcessThreads : public ::testing::Environment {
public:
    void TearDown() override { EXPECT_TRUE(process_threads::stop_and_join(std::chrono::seconds(10))); }
};

} // namespace test_support
