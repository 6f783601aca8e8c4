// The descriptors between us and a child process: non-blocking pipe ends, a wake-up that any number of waits can
// include, and the waits themselves. Reads and writes never block; a caller that must wait polls first, so every
// wait has a limit or a wake-up. Any thread; one pipe end is used by one thread at a time.
#pragma once

#include "support/system_error.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform_process {

// Owns one close-on-exec, non-blocking descriptor; closes it when destroyed.
class PipeEnd {
public:
    PipeEnd() = default;
    explicit PipeEnd(int fd) : m_fd(fd) {}
    PipeEnd(PipeEnd&& other) noexcept;
    PipeEnd& operator=(PipeEnd&& other) noexcept;
    PipeEnd(PipeEnd const&) = delete;
    PipeEnd& operator=(PipeEnd const&) = delete;
    ~PipeEnd();

    [[nodiscard]] int fd() const { return m_fd; }
    [[nodiscard]] bool is_open() const { return m_fd >= 0; }
    void close();

private:
    int m_fd = -1;
};

// A level-triggered wake-up: once signalled it stays ready for every wait that includes it, until cleared.
// A signal while one is still pending, and a clear with none pending, cost no system call; so a signal that
// races with a clear can leave the descriptor ready after the clear. A waiter that clears before it looks at
// its sources and waits therefore calls drain() whenever a wait saw the descriptor ready.
// NB: When the system refuses the descriptor the wake-up is inert (fd() is -1, which every wait skips); waits
// then end only through their own descriptors or limits.
class Wakeup {
public:
    Wakeup();
    Wakeup(Wakeup const&) = delete;
    Wakeup& operator=(Wakeup const&) = delete;
    ~Wakeup();

    void signal();
    // Not ready any more, unless a signal comes after (or races with) the clear.
    void clear();
    // The same, reading the descriptor even when no signal is known to be pending.
    void drain();
    [[nodiscard]] int fd() const { return m_fd; }

private:
    int m_fd = -1;
    // A signal was written and no clear has read it since. Set before the write, dropped after the read, so a
    // set flag always has a write behind it that no clear has consumed yet, or a clear about to drop it.
    std::atomic<bool> m_pending = false;
};

struct WaitItem {
    int fd = -1;        // skipped when negative
    bool write = false; // wait for room to write instead of something to read
};

// Waits until one item is ready (readable data, room to write, end of stream, or an error condition on the
// descriptor) or the limit passes; no limit waits as long as it takes. Answers, per item, whether it is ready
// (all false after the limit).
[[nodiscard]] std::expected<std::vector<bool>, SystemError> wait_ready(std::span<WaitItem const> items,
                                                                       std::optional<std::chrono::milliseconds> limit);

struct IoResult {
    std::size_t bytes = 0;
    bool would_block = false; // nothing could be moved now; bytes is 0
};

// One read. Bytes 0 without would_block is the end of the stream.
[[nodiscard]] std::expected<IoResult, SystemError> read_some(PipeEnd const& pipe, std::span<char> buffer);

// One write. A reader that is gone gives EPIPE as an error, never the signal that would end our process.
[[nodiscard]] std::expected<IoResult, SystemError> write_some(PipeEnd const& pipe, std::string_view bytes);
// One write of `first` followed by `second` (one system call, so a reader may get both at once); bytes counts
// across both.
[[nodiscard]] std::expected<IoResult, SystemError> write_some(PipeEnd const& pipe, std::string_view first,
                                                              std::string_view second);

} // namespace platform_process
