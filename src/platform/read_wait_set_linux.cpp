/*
 * Waits for reading on a small set of descriptors through a level-triggered epoll instance, which
 * the constructor fills and the destructor closes. Each descriptor is registered with its position
 * in the list, and wait turns the reported positions into a bit mask. Without an epoll instance,
 * or with an empty list, wait passes the stored descriptors to wait_ready and builds the same kind
 * of mask from its answer.
 */
#include "platform/read_wait_set.h"

#include "platform/spawn_pipe.h"

#include <cerrno>
#include <climits>

#include <sys/epoll.h>
#include <unistd.h>

namespace platform_process {

ReadWaitSet::ReadWaitSet(std::initializer_list<int> fds) : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    for (int fd : fds) {
        if (m_count == MAX_FDS)
            break;
        std::uint32_t const index = static_cast<std::uint32_t>(m_count);
        m_fds[m_count++] = fd;
        // A negative descriptor still takes its slot, so later ones keep their bits: in {-1, 7}
        // descriptor 7 is bit 1.
        if (fd < 0 || m_epoll < 0)
            continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = index;
        // One refused descriptor (a duplicate or a regular file, say) gives up epoll for the whole
        // set. The loop still stores the rest, because wait_ready needs the full list.
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(m_epoll); // the waits go to wait_ready
            m_epoll = -1;
        }
    }
}

ReadWaitSet::~ReadWaitSet()
{
    if (m_epoll >= 0)
        ::close(m_epoll);
}

static std::expected<std::uint32_t, SystemError> wait_each_time(std::array<int, ReadWaitSet::MAX_FDS> const& fds,
                                                                std::size_t count,
                                                                std::optional<std::chrono::milliseconds> limit)
{
    std::array<WaitItem, ReadWaitSet::MAX_FDS> items{};
    for (std::size_t i = 0; i < count; ++i)
        items[i] = WaitItem{.fd = fds[i], .write = false};
    auto ready = wait_ready(std::span<WaitItem const>(items.data(), count), limit);
    if (!ready)
        return std::unexpected(std::move(ready.error()));
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < count; ++i)
        bits |= (*ready)[i] ? std::uint32_t{1} << i : 0;
    return bits;
}

std::expected<std::uint32_t, SystemError> ReadWaitSet::wait(std::optional<std::chrono::milliseconds> limit)
{
    // epoll_wait rejects a maximum of zero events, so an empty set must not reach it.
    if (m_epoll < 0 || m_count == 0)
        return wait_each_time(m_fds, m_count, limit);
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (limit)
        deadline = Clock::now() + *limit;
    for (;;) {
        int timeout = -1;
        if (deadline) {
            // Rounded up, since 0.4 ms left would otherwise become a timeout of 0 and spin until
            // the deadline. It is worked out anew on each turn, so interruptions do not lengthen
            // the wait.
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            // A limit already passed polls once. One beyond INT_MAX milliseconds is waited in
            // slices, as the check after the wait loops until the deadline.
            timeout = left.count() <= 0 ? 0 : left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
        }
        std::array<epoll_event, MAX_FDS> events{};
        int const ready = ::epoll_wait(m_epoll, events.data(), static_cast<int>(m_count), timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return std::unexpected(SystemError{"epoll_wait", errno});
        // A time-out of a wait that rounds down can wake a hair early; only the deadline ends it.
        if (ready == 0 && deadline && Clock::now() < *deadline)
            continue;
        std::uint32_t bits = 0;
        for (int i = 0; i < ready; ++i)
            bits |= std::uint32_t{1} << events[static_cast<std::size_t>(i)].data.u32;
        return bits;
    }
}

} // namespace platform_process
