// A descriptor that is readable exactly when the watched output is and watching is on. Turning watching off is
// heeded at once by a wait already under way on the descriptor, so a thread blocked on it is not woken for output
// another thread reads; turned on again, output already waiting makes it readable. When the platform cannot build
// one, valid() is false and fd() is the output itself. Any thread.
#pragma once

namespace gateway_runtime {

class OutputWatch {
public:
    explicit OutputWatch(int output_fd);
    ~OutputWatch();
    OutputWatch(OutputWatch const&) = delete;
    OutputWatch& operator=(OutputWatch const&) = delete;

    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    [[nodiscard]] int fd() const { return m_fd >= 0 ? m_fd : m_output_fd; }

    enum class Watching { On, Off };
    // A failure leaves a waiter woken for output it will not find: a wasted wake-up, nothing lost.
    void set(Watching watching);

private:
    int m_output_fd = -1;
    int m_fd = -1;
};

} // namespace gateway_runtime
