#include "platform/process_handle.h"

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform_process {

ProcessHandle::~ProcessHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_pid = std::exchange(other.m_pid, 0);
    }
    return *this;
}

std::expected<ProcessHandle, SystemError> ProcessHandle::open(std::int32_t pid)
{
    if (pid <= 0)
        return std::unexpected(SystemError{"pidfd_open", EINVAL});
    int const fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return std::unexpected(SystemError{"pidfd_open", errno});
    return ProcessHandle(fd, pid);
}

std::expected<bool, SystemError> ProcessHandle::exists() const
{
    if (m_fd < 0)
        return false;
    // Signal 0 checks without sending; the kernel answers ESRCH once the process has been reaped.
    if (::syscall(SYS_pidfd_send_signal, m_fd, 0, nullptr, 0) == 0)
        return true;
    if (errno == ESRCH)
        return false;
    return std::unexpected(SystemError{"pidfd_send_signal", errno});
}

bool process_number_in_use(std::int32_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

} // namespace platform_process
