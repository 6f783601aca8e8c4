// Batches from the interface go to the log files through one background thread and a bounded queue, so a burst of
// interface logging never blocks the command bridge. Offering a batch never waits: a full queue is an error at once.
// The thread writes each batch with write_serialized_logs and reports its failures on standard error only.
// A batch whose texts stay alive with it is queued as records to make, their levels and times taken at the call,
// so the writer thread, not the caller, turns them into lines. Thread-safe.
#pragma once

#include "logging/log_input.h"
#include "logging/log_serializer.h"

#include "runtime/bounded_queue.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace logging {

inline constexpr std::size_t MAX_BATCH_ENTRIES = 200;
inline constexpr std::size_t MAX_BATCH_BYTES = 2'097'152;
inline constexpr std::size_t BATCH_QUEUE_CAPACITY = 64;
// NB: Linux keeps 15 characters of a thread name.
inline constexpr char const* WRITER_THREAD_NAME = "kelvo-log-write";
inline constexpr std::chrono::milliseconds SHUTDOWN_DRAIN_TIMEOUT{2000};

// Records the writer thread makes: each kept entry with its level, time and offset as they were at the call, and
// the owner of the texts the entries view.
struct PendingLogBatch {
    struct Record {
        LogInputView input;
        RecordMoment moment;
    };
    std::shared_ptr<void const> texts;
    std::vector<Record> records;
};
// A batch as queued: its lines, or the records to make them from.
using QueuedLogBatch = std::variant<std::string, PendingLogBatch>;

class LogBatchWriter {
public:
    using WriteBatch = std::function<std::expected<void, std::string>(std::string_view)>;

    // Starts the writer thread; the error is the system's text when the thread cannot start.
    [[nodiscard]] static std::expected<std::shared_ptr<LogBatchWriter>, std::string>
    start(std::size_t capacity, WriteBatch write);
    // Closes the queue; the thread ends once it has written what was queued.
    ~LogBatchWriter();

    // "log batch queue is full" or "log batch writer is unavailable" (closed).
    [[nodiscard]] std::expected<void, std::string> offer(QueuedLogBatch batch);

    // Waits up to `timeout` until every batch queued before the call is written (or the thread has ended). True
    // when it was.
    bool wait_until_written(std::chrono::milliseconds timeout);

    // Refuses further batches and waits up to `timeout` for the thread to write the queued ones. True when it did.
    bool shutdown(std::chrono::milliseconds timeout);

    struct Shared;

private:
    explicit LogBatchWriter(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    std::shared_ptr<Shared> m_shared;
};

// The body of append_logs: checks the batch, filters it by the levels in force now and queues it. Answers the number
// of entries given (before level filtering). Entries whose texts `texts` keeps alive, none with a `data` value to
// redact, and whose lines cannot reach MAX_BATCH_BYTES whatever their escapes, are queued as records for the
// writer thread to make; any other batch is serialised here, so its size is checked exactly.
[[nodiscard]] std::expected<std::size_t, std::string> append_log_batch(std::span<LogInputView const> entries,
                                                                       std::shared_ptr<void const> texts = {});
[[nodiscard]] std::expected<std::size_t, std::string> append_log_batch(std::span<LogInput const> entries);

// For a reader of the log files: waits up to `timeout` until the interface batches queued before the call are on
// file, so what an answered append_logs queued is there to read. True when they are (or none was queued).
bool wait_for_queued_log_batches(std::chrono::milliseconds timeout = SHUTDOWN_DRAIN_TIMEOUT);

// For the orderly exit: closes the queue of interface batches and lets the writer finish the queued ones, waiting at
// most `timeout`. Later batches are refused as unavailable.
void shutdown_logging(std::chrono::milliseconds timeout = SHUTDOWN_DRAIN_TIMEOUT);

} // namespace logging
