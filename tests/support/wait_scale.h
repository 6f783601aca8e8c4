// The time-out tests run kelvo-invoke with its fixed waits shortened (KELVO_INVOKE_WAIT_SCALE), so a 60 s time-out
// is seen in 3 s; what they check of it, scaled, stays the same.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace test_support {

inline constexpr double WAIT_SCALE = 0.05;

inline std::map<std::string, std::string> const& scaled_wait_env()
{
    static std::map<std::string, std::string> const s_env{{"KELVO_INVOKE_WAIT_SCALE", std::to_string(WAIT_SCALE)}};
    return s_env;
}

// A product wait as kelvo-invoke sees it under scaled_wait_env().
inline std::chrono::milliseconds scaled(std::chrono::milliseconds fixed)
{
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(fixed.count()) * WAIT_SCALE));
}

} // namespace test_support
