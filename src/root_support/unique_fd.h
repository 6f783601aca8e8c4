// An owned file descriptor, closed when it goes out of scope.
#pragma once

#include <unistd.h>
#include <utility>

namespace renderer_fs {

// Holds one descriptor, or -1 for none, and each move leaves -1 in the source so that two objects
// don't close the same number.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        // Without this check, a self-move would close the descriptor it should keep.
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // The caller must now close the result; the destructor finds -1 and skips it.
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Keeps a later reset or the destructor from closing a number the system may have reused.
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

} // namespace renderer_fs
