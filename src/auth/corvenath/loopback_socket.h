// The loopback listener of the browser flows and the connections it accepts: plain blocking sockets waited on
// with poll(2) next to an abort signal, so a flow can be stopped at any wait. Any thread; one owner per socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace auth_corvenath {

// An owned socket descriptor, closed with its owner.
class SocketFd {
public:
    SocketFd() = default;
    explicit SocketFd(int fd) : m_fd(fd) {}
    SocketFd(SocketFd&& other) noexcept : m_fd(other.release()) {}
    SocketFd& operator=(SocketFd&& other) noexcept;
    SocketFd(SocketFd const&) = delete;
    SocketFd& operator=(SocketFd const&) = delete;
    ~SocketFd() { reset(); }

    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] explicit operator bool() const { return m_fd >= 0; }
    int release();
    void reset();

private:
    int m_fd = -1;
};

// Set once, from any thread; every wait of the flow that owns it then ends. `also_fd`, when not negative, is a
// descriptor that sets it too by turning readable (the runtime's shutdown), so the program's end stops the flow.
class AbortSignal {
public:
    [[nodiscard]] static std::shared_ptr<AbortSignal> create(int also_fd = -1);
    ~AbortSignal();
    AbortSignal(AbortSignal const&) = delete;
    AbortSignal& operator=(AbortSignal const&) = delete;

    void abort();
    [[nodiscard]] bool aborted() const;
    [[nodiscard]] int fd() const { return m_fd; }
    [[nodiscard]] int also_fd() const { return m_also_fd; }

private:
    AbortSignal(int fd, int also_fd) : m_fd(fd), m_also_fd(also_fd) {}
    int m_fd;
    int m_also_fd; // not owned
};

struct BoundListener {
    SocketFd socket;
    std::uint16_t port = 0;
};

// Binds 127.0.0.1 alone: the remembered port of this run first, else one the system picks, and remembers the
// port it got. Errors: "failed to open login callback listener: {error}", "failed to read callback listener
// address: {error}".
[[nodiscard]] std::expected<BoundListener, std::string> bind_login_callback_listener();

enum class WaitEnd { Ready, Aborted, TimedOut, Failed };

// Waits until the socket is readable (a connection to accept, or bytes to read), the signal is set, or the
// deadline passes. `signal` may be null.
[[nodiscard]] WaitEnd wait_readable(int fd, AbortSignal const* signal,
                                    std::chrono::steady_clock::time_point deadline);

// The next connection, or the accept error's text; nothing once the signal is set or the deadline passed.
struct AcceptEnd {
    SocketFd connection;
    WaitEnd end = WaitEnd::Ready;
    std::string error;
};
[[nodiscard]] AcceptEnd accept_connection(BoundListener const& listener, AbortSignal const* signal,
                                          std::chrono::steady_clock::time_point deadline);

} // namespace auth_corvenath
