// Polls a condition until it holds or the limit passes; whether it held. For waits on other processes and
// threads that offer nothing to block on.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

inline bool wait_until(std::function<bool()> const& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace test_support
