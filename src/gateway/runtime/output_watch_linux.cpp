#include "gateway/runtime/output_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>

namespace gateway_runtime {

// NB: An epoll set of the output alone: the set's descriptor is readable while the output is and its interest is
// on, and a change of interest reaches a poll already blocked on the set.
OutputWatch::OutputWatch(int output_fd) : m_output_fd(output_fd), m_fd(::epoll_create1(EPOLL_CLOEXEC))
{
    epoll_event event{};
    event.events = EPOLLIN;
    if (m_fd >= 0 && ::epoll_ctl(m_fd, EPOLL_CTL_ADD, output_fd, &event) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

OutputWatch::~OutputWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void OutputWatch::set(Watching watching)
{
    if (m_fd < 0)
        return;
    epoll_event event{};
    event.events = watching == Watching::On ? std::uint32_t{EPOLLIN} : std::uint32_t{0};
    (void)::epoll_ctl(m_fd, EPOLL_CTL_MOD, m_output_fd, &event); // see the header: a failure costs a wake-up
}

} // namespace gateway_runtime
