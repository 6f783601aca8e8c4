// Batches from the interface go to the log files through one background thread and a bounded queue, so a burst of
// interface logging never blocks the command bridge. Offering a batch never waits: a full queue is an error at once.
// The thread writes each batch with write_serialized_logs and reports its failures on standard error only.
// Thread-safe.
#pragma once

#include "logging/log_input.h"

#include "runtime/bounded_queue.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

inline constexpr std::size_t MAX_BATCH_ENTRIES = 200;
inline constexpr std::size_t MAX_BATCH_BYTES = 2'097'152;
inline constexpr std::size_t BATCH_QUEUE_CAPACITY = 64;
// NB: Linux keeps 15 characters of a thread name.
inline constexpr char const* WRITER_THREAD_NAME = "kelvo-log-write";
inline constexpr std::chrono::milliseconds SHUTDOWN_DRAIN_TIMEOUT{2000};

class LogBatchWriter {
public:
    using WriteBatch = std::function<std::expected<void, std::string>(std::string_view)>;

    // Starts the writer thread; the error is the system's text when the thread cannot start.
    [[nodiscard]] static std::expected<std::shared_ptr<LogBatchWriter>, std::string>
    start(std::size_t capacity, WriteBatch write);
    // Closes the queue; the thread ends once it has written what was queued.
    ~LogBatchWriter();

    // "log batch queue is full" or "log batch writer is unavailable" (closed).
    [[nodiscard]] std::expected<void, std::string> offer(std::string batch);

    // Refuses further batches and waits up to `timeout` for the thread to write the queued ones. True when it did.
    bool shutdown(std::chrono::milliseconds timeout);

    struct Shared;

private:
    explicit LogBatchWriter(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    std::shared_ptr<Shared> m_shared;
};

// The body of append_logs: checks the batch, serialises it on the calling thread (so the levels in force now
// apply) and queues it. Answers the number of entries given (before level filtering).
[[nodiscard]] std::expected<std::size_t, std::string> append_log_batch(std::span<LogInputView const> entries);
[[nodiscard]] std::expected<std::size_t, std::string> append_log_batch(std::span<LogInput const> entries);

// For the orderly exit: closes the queue of interface batches and lets the writer finish the queued ones, waiting at
// most `timeout`. Later batches are refused as unavailable.
void shutdown_logging(std::chrono::milliseconds timeout = SHUTDOWN_DRAIN_TIMEOUT);

} // namespace logging
