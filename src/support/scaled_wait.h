// A fixed wait shortened by a test driver's scale (1 keeps it); never below one millisecond. Pure; any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

inline std::chrono::milliseconds scaled_wait(std::chrono::milliseconds fixed, double scale)
{
    if (scale == 1.0)
        return fixed;
    auto const count = static_cast<std::int64_t>(static_cast<double>(fixed.count()) * scale);
    auto const scaled = std::chrono::milliseconds(count);
    return std::max(scaled, std::chrono::milliseconds(1));
}
