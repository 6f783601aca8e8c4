#include "platform/spawn_pipe.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform_process {

PipeEnd::PipeEnd(PipeEnd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

PipeEnd::~PipeEnd() { close(); }

void PipeEnd::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

Wakeup::Wakeup() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Wakeup::signal()
{
    if (m_fd < 0)
        return;
    // NB: A signal already pending keeps the descriptor ready; writing again would only cost a system call.
    if (m_pending.exchange(true, std::memory_order_acq_rel))
        return;
    std::uint64_t one = 1;
    // A counter at its ceiling refuses the add, and is still ready, which is all a wake-up needs.
    while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Wakeup::clear()
{
    if (m_fd < 0 || !m_pending.load(std::memory_order_acquire))
        return;
    drain();
}

void Wakeup::drain()
{
    if (m_fd < 0)
        return;
    std::uint64_t value = 0;
    while (::read(m_fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
    // NB: Dropped only after the read: a signal that found the flag set and wrote nothing is then seen by the
    // caller's look at its sources that follows, since this exchange reads what that signal left.
    m_pending.exchange(false, std::memory_order_acq_rel);
}

static int poll_timeout(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    if (!deadline)
        return -1;
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

std::expected<std::vector<bool>, SystemError> wait_ready(std::span<WaitItem const> items,
                                                         std::optional<std::chrono::milliseconds> limit)
{
    // NB: A wait on a few descriptors, as nearly every caller's is, keeps them on the stack: the Gateway's input
    // and output waits run once or more per frame, and an allocation there is time the frame waits.
    constexpr std::size_t INLINE_ITEMS = 4;
    std::array<pollfd, INLINE_ITEMS> inline_polls{};
    std::vector<pollfd> more_polls(items.size() > INLINE_ITEMS ? items.size() : 0);
    std::span<pollfd> const polls = items.size() > INLINE_ITEMS ? std::span<pollfd>(more_polls)
                                                                 : std::span<pollfd>(inline_polls.data(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        polls[i] = pollfd{.fd = items[i].fd, .events = static_cast<short>(items[i].write ? POLLOUT : POLLIN), .revents = 0};

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit)
        deadline = std::chrono::steady_clock::now() + *limit;
    for (;;) {
        int const ready = ::poll(polls.data(), polls.size(), poll_timeout(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return std::unexpected(SystemError{"poll", errno});
        std::vector<bool> result(items.size(), false);
        for (std::size_t i = 0; i < polls.size(); ++i)
            result[i] = polls[i].fd >= 0 && polls[i].revents != 0;
        // A time-out of a wait that rounds down can wake a hair early; only the deadline ends it.
        if (ready == 0 && deadline && std::chrono::steady_clock::now() < *deadline)
            continue;
        return result;
    }
}

std::expected<IoResult, SystemError> read_some(PipeEnd const& pipe, std::span<char> buffer)
{
    for (;;) {
        ssize_t const got = ::read(pipe.fd(), buffer.data(), buffer.size());
        if (got >= 0)
            return IoResult{.bytes = static_cast<std::size_t>(got), .would_block = false};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return IoResult{.bytes = 0, .would_block = true};
        return std::unexpected(SystemError{"read", errno});
    }
}

// NB: SIGPIPE from a write goes to the writing thread. The first write on a thread blocks the signal there for
// good, and a signal that a write raised is taken at once, so our process stays alive without changing the
// disposition for everyone else, and later writes cost no extra system calls.
static void block_pipe_signal_on_this_thread()
{
    thread_local bool blocked = false;
    if (blocked)
        return;
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    blocked = true;
}

static void take_pending_pipe_signal()
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    timespec const no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
}

static std::expected<IoResult, SystemError> write_vector(PipeEnd const& pipe, iovec const* parts, int count)
{
    block_pipe_signal_on_this_thread();
    ssize_t wrote = 0;
    int error = 0;
    do {
        wrote = ::writev(pipe.fd(), parts, count);
        error = wrote < 0 ? errno : 0;
    } while (wrote < 0 && error == EINTR);

    if (wrote < 0 && error == EPIPE)
        take_pending_pipe_signal();

    if (wrote >= 0)
        return IoResult{.bytes = static_cast<std::size_t>(wrote), .would_block = false};
    if (error == EAGAIN || error == EWOULDBLOCK)
        return IoResult{.bytes = 0, .would_block = true};
    return std::unexpected(SystemError{"write", error});
}

std::expected<IoResult, SystemError> write_some(PipeEnd const& pipe, std::string_view bytes)
{
    return write_some(pipe, bytes, {});
}

std::expected<IoResult, SystemError> write_some(PipeEnd const& pipe, std::string_view first, std::string_view second)
{
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
    if (first.empty())
        return write_vector(pipe, parts + 1, 1);
    return write_vector(pipe, parts, second.empty() ? 1 : 2);
}

} // namespace platform_process
