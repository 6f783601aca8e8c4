// A process held by a process descriptor (pidfd): it names the one process it was opened for, never another that
// is later given the same number. Move-only; any thread.
#pragma once

#include "support/system_error.h"

#include <cstdint>
#include <expected>
#include <utility>

namespace platform_process {

class ProcessHandle {
public:
    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)), m_pid(std::exchange(other.m_pid, 0))
    {
    }
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(ProcessHandle const&) = delete;
    ProcessHandle& operator=(ProcessHandle const&) = delete;

    // Holds the process that has the number `pid` now. NB: Only a number that cannot have been handed out again
    // names the process the caller means: its own child not yet reaped.
    [[nodiscard]] static std::expected<ProcessHandle, SystemError> open(std::int32_t pid);

    // Whether the held process still exists, running or ended and not yet reaped. While it does, its number is
    // its own: the number (and the group it leads) reaches it and no other process.
    [[nodiscard]] std::expected<bool, SystemError> exists() const;

    [[nodiscard]] std::int32_t pid() const { return m_pid; }
    [[nodiscard]] bool is_open() const { return m_fd >= 0; }

private:
    ProcessHandle(int fd, std::int32_t pid) : m_fd(fd), m_pid(pid) {}

    int m_fd = -1;
    std::int32_t m_pid = 0;
};

// Whether some process, a zombie included, has the number `pid` now (not as a group: as its own number).
[[nodiscard]] bool process_number_in_use(std::int32_t pid);

} // namespace platform_process
