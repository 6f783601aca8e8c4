#include "auth/corvenath/loopback_socket.h"

#include "core/command_state/login_callback_port.h"
#include "auth/corvenath/login_flow_support.h"
#include "support/str_cat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace auth_corvenath {

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept
{
    // A self-move without this test would close the descriptor and leave the object empty.
    if (this != &other) {
        reset();
        m_fd = other.release();
    }
    return *this;
}

int SocketFd::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void SocketFd::reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Cleared so that a second reset, or the destructor, cannot close a number the system has
    // since given to another descriptor.
    m_fd = -1;
}

std::shared_ptr<AbortSignal> AbortSignal::create(int also_fd)
{
    // Non-blocking, so abort() returns at once even when the counter is full.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<AbortSignal>(new AbortSignal(fd, also_fd));
}

AbortSignal::~AbortSignal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void AbortSignal::abort()
{
    std::uint64_t one = 1;
    // NB: The counter only grows, so a second abort cannot undo the first; a full counter is still readable.
    ssize_t written = ::write(m_fd, &one, sizeof one);
    (void)written;
}

bool AbortSignal::aborted() const
{
    // poll skips negative descriptors, so an also_fd of -1 never counts as set; the zero timeout
    // makes this a check, not a wait.
    pollfd entries[2] = {{.fd = m_fd, .events = POLLIN, .revents = 0}, {.fd = m_also_fd, .events = POLLIN, .revents = 0}};
    return ::poll(entries, 2, 0) > 0;
}

static std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

static std::expected<SocketFd, std::string> bind_loopback(std::uint16_t port)
{
    // Readiness can vanish between poll and accept4; a blocking listener would then hang there,
    // out of the signal's and the deadline's reach.
    SocketFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket)
        return std::unexpected(errno_text(errno));
    // Lets the remembered port be bound again while old connections of the last flow linger in TIME_WAIT; a port
    // that another listener holds still refuses the bind.
    int on = 1;
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The error text is built before the socket's destructor calls close, which could change
    // errno.
    if (::bind(socket.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0)
        return std::unexpected(errno_text(errno));
    if (::listen(socket.get(), 16) != 0)
        return std::unexpected(errno_text(errno));
    return socket;
}

std::expected<BoundListener, std::string> bind_login_callback_listener()
{
    // Starts as an error so that, with no remembered port, the test below goes straight to port 0.
    std::expected<SocketFd, std::string> bound = std::unexpected(std::string());
    if (auto remembered = command_state::remembered_login_callback_port()) {
        bound = bind_loopback(*remembered);
        if (!bound) {
            print_auth_line(str_cat("reuse callback port ", *remembered, " failed (", bound.error(),
                                    "), fallback to ephemeral"));
        }
    }
    if (!bound)
        bound = bind_loopback(0);
    if (!bound)
        return std::unexpected(str_cat("failed to open login callback listener: ", bound.error()));
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(bound->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(str_cat("failed to read callback listener address: ", errno_text(errno)));
    std::uint16_t port = ntohs(address.sin_port);
    command_state::remember_login_callback_port(port);
    return BoundListener{.socket = std::move(*bound), .port = port};
}

WaitEnd wait_readable(int fd, AbortSignal const* signal, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Rounded up: with 0.4 ms left poll waits 1 ms, where truncation would give 0 and report
        // the timeout early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return WaitEnd::TimedOut;
        pollfd entries[3] = {{.fd = fd, .events = POLLIN, .revents = 0},
                             {.fd = signal ? signal->fd() : -1, .events = POLLIN, .revents = 0},
                             {.fd = signal ? signal->also_fd() : -1, .events = POLLIN, .revents = 0}};
        // The cap keeps the cast within int. A deadline five minutes away just takes several
        // rounds, each measuring the time left anew.
        int timeout = left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
        int ready = ::poll(entries, 3, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return WaitEnd::Failed;
        // Tested before the socket, so an abort wins when both are ready.
        if (entries[1].revents != 0 || entries[2].revents != 0)
            return WaitEnd::Aborted;
        // Errors and hang-ups count as ready too; the caller's next call on the socket reports
        // them. After a poll timeout nothing is set and the loop checks the deadline again.
        if (entries[0].revents != 0)
            return WaitEnd::Ready;
    }
}

AcceptEnd accept_connection(BoundListener const& listener, AbortSignal const* signal,
                            std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto waited = wait_readable(listener.socket.get(), signal, deadline);
        if (waited == WaitEnd::Aborted || waited == WaitEnd::TimedOut)
            return {.connection = {}, .end = waited, .error = {}};
        // errno is still the one poll left, as wait_readable makes no call after the failure.
        if (waited == WaitEnd::Failed)
            return {.connection = {}, .end = waited, .error = errno_text(errno)};
        SocketFd connection(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection)
            return {.connection = std::move(connection), .end = WaitEnd::Ready, .error = {}};
        // A peer that gave up before we took it, or a spurious wake-up: wait again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            continue;
        return {.connection = {}, .end = WaitEnd::Failed, .error = errno_text(errno)};
    }
}

} // namespace auth_corvenath
