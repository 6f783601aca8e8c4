// The same few descriptors waited on for reading again and again, handed to the kernel once (an epoll set) instead
// of at every wait as wait_ready does: for a wait that runs once per Gateway round trip. A set the platform cannot
// build waits with wait_ready instead. One thread waits on a set at a time; the descriptors must stay open while
// the set lives.
#pragma once

#include "support/system_error.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>

namespace platform_process {

class ReadWaitSet {
public:
    static constexpr std::size_t MAX_FDS = 4;
    // At most MAX_FDS descriptors (more are left out); a negative one is never ready.
    explicit ReadWaitSet(std::initializer_list<int> fds);
    ~ReadWaitSet();
    ReadWaitSet(ReadWaitSet const&) = delete;
    ReadWaitSet& operator=(ReadWaitSet const&) = delete;

    // As wait_ready: until one descriptor is readable (data, end of stream or an error condition) or the limit
    // passes. Bit i of the answer is set when the i-th descriptor is ready (none after the limit).
    [[nodiscard]] std::expected<std::uint32_t, SystemError> wait(std::optional<std::chrono::milliseconds> limit);

private:
    std::array<int, MAX_FDS> m_fds{};
    std::size_t m_count = 0;
    int m_epoll = -1;
};

} // namespace platform_process
