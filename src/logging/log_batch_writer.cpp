#include "logging/log_batch_writer.h"

#include "logging/log_serializer.h"
#include "logging/truncate.h"
#include "logging/log_writer.h"

#include "support/poisonable_mutex.h"
#include "support/process_threads.h"
#include "support/str_cat.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <mutex>
#include <system_error>
#include <thread>

namespace logging {

struct LogBatchWriter::Shared {
    explicit Shared(std::size_t capacity, WriteBatch write_batch) : queue(capacity), write(std::move(write_batch)) {}

    runtime::BoundedQueue<QueuedLogBatch> queue;
    WriteBatch write;
    std::mutex mutex;
    std::condition_variable finished_changed; // also when a batch is written
    bool finished = false;
    std::uint64_t offered = 0; // batches queued so far
    std::uint64_t written = 0; // of those, written or given up on
};

static void report_failure(std::string_view error)
{
    auto line = str_cat("[logging] background batch write failed: ", error, "\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// A queued batch's lines: as queued, or made here from its records (whose inputs hold no data value to fail on).
static std::expected<std::string, std::string> lines_of(QueuedLogBatch& batch)
{
    auto* pending = std::get_if<PendingLogBatch>(&batch);
    if (!pending)
        return std::move(std::get<std::string>(batch));
    std::string lines;
    lines.reserve(pending->records.size() * TYPICAL_LOG_LINE_BYTES);
    for (auto const& record : pending->records) {
        auto const& moment = record.moment;
        auto appended = append_log_line(lines, record.input, moment.level, moment.instant, moment.offset);
        if (!appended)
            return std::unexpected(std::move(appended.error()));
    }
    return lines;
}

static void run_writer(std::shared_ptr<LogBatchWriter::Shared> shared)
{
    pthread_setname_np(pthread_self(), WRITER_THREAD_NAME);
    while (auto batch = shared->queue.receive()) {
        auto lines = lines_of(*batch);
        if (!lines) {
            report_failure(lines.error());
            continue;
        }
        if (auto written = shared->write(*lines); !written)
            report_failure(written.error());
        std::lock_guard lock(shared->mutex);
        ++shared->written;
        shared->finished_changed.notify_all();
    }
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
    shared->finished_changed.notify_all();
}

std::expected<std::shared_ptr<LogBatchWriter>, std::string> LogBatchWriter::start(std::size_t capacity,
                                                                                  WriteBatch write)
{
    auto shared = std::make_shared<Shared>(capacity, std::move(write));
    // The thread owns its share of the state, so it may outlive this object; the process joins it at its end.
    if (!process_threads::start(WRITER_THREAD_NAME, [shared] { run_writer(shared); }))
        return std::unexpected(std::string("the log writer thread could not be started"));
    return std::shared_ptr<LogBatchWriter>(new LogBatchWriter(std::move(shared)));
}

LogBatchWriter::~LogBatchWriter() { m_shared->queue.close(); }

std::expected<void, std::string> LogBatchWriter::offer(QueuedLogBatch batch)
{
    auto sent = m_shared->queue.send_for(std::move(batch), std::chrono::seconds(0));
    if (sent) {
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->offered;
        return {};
    }
    switch (sent.error()) {
    case runtime::QueueError::Full:
        return std::unexpected(std::string("log batch queue is full"));
    case runtime::QueueError::Closed:
        return std::unexpected(std::string("log batch writer is unavailable"));
    }
    std::unreachable();
}

bool LogBatchWriter::wait_until_written(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_shared->mutex);
    auto const queued = m_shared->offered;
    return m_shared->finished_changed.wait_for(
        lock, timeout, [&] { return m_shared->written >= queued || m_shared->finished; });
}

bool LogBatchWriter::shutdown(std::chrono::milliseconds timeout)
{
    m_shared->queue.close();
    std::unique_lock lock(m_shared->mutex);
    return m_shared->finished_changed.wait_for(lock, timeout, [&] { return m_shared->finished; });
}

namespace {

struct BatchSender {
    std::shared_ptr<LogBatchWriter> writer;
    bool shut_down = false; // after the orderly exit began no writer is started any more
};

} // namespace

static PoisonableMutex<BatchSender>& log_batch_sender()
{
    // Set once and kept until exit; never destroyed, so a late batch finds a closed queue rather than a dead object.
    static auto* LOG_BATCH_SENDER = new PoisonableMutex<BatchSender>();
    return *LOG_BATCH_SENDER;
}

static std::expected<std::shared_ptr<LogBatchWriter>, std::string> batch_sender()
{
    auto sender = log_batch_sender().with_locked(
        [](BatchSender& stored) -> std::expected<std::shared_ptr<LogBatchWriter>, std::string> {
            if (stored.writer)
                return stored.writer;
            if (stored.shut_down)
                return std::unexpected(std::string("log batch writer is unavailable"));
            auto started = LogBatchWriter::start(BATCH_QUEUE_CAPACITY, write_serialized_logs);
            if (!started)
                return std::unexpected(std::move(started.error()));
            stored.writer = std::move(*started);
            return stored.writer;
        });
    if (!sender)
        return std::unexpected(std::string("failed to initialize log batch sender"));
    return std::move(*sender);
}

// The most bytes the entry's line can take: every text byte escaped as \u00XX (a repaired byte's U+FFFD is
// shorter), each text with its key, quotes and a truncation mark, and the fixed keys with both time stamps.
static std::size_t line_size_bound(LogInputView const& input)
{
    constexpr std::size_t FIXED_BYTES = 512;
    constexpr std::size_t PER_TEXT_BYTES = 32 + TRUNCATION_MARK.size();
    std::size_t bound = FIXED_BYTES;
    auto const add = [&](std::optional<std::string_view> text) {
        if (text)
            bound += 6 * text->size() + PER_TEXT_BYTES;
    };
    for (auto text : { input.level, std::optional(input.source), input.component, std::optional(input.event),
             input.message, input.category, input.outcome, input.trace_id, input.session_id, input.request_id,
             input.mode, input.workspace, input.actor, input.target })
        add(text);
    return bound;
}

// The batch as records for the writer thread to make, when that is safe: its texts live on with it, no entry has
// a data value to redact, and its lines cannot pass the size limit.
static std::optional<PendingLogBatch> pending_batch(std::span<LogInputView const> entries,
                                                    std::shared_ptr<void const>& texts)
{
    if (!texts)
        return std::nullopt;
    PendingLogBatch pending { .texts = {}, .records = {} };
    pending.records.reserve(entries.size());
    char const* const zone = std::getenv("TZ"); // one look per batch, as the serialiser takes it
    std::size_t bound = 0;
    for (auto const& entry : entries) {
        if (entry.data)
            return std::nullopt;
        bound += line_size_bound(entry);
        if (bound > MAX_BATCH_BYTES)
            return std::nullopt;
        if (auto const moment = record_moment(entry, zone))
            pending.records.push_back({ entry, *moment });
    }
    pending.texts = std::move(texts);
    return pending;
}

static std::expected<std::size_t, std::string> queue_batch(QueuedLogBatch batch, std::size_t count)
{
    auto sender = batch_sender();
    if (!sender)
        return std::unexpected(std::move(sender.error()));
    auto offered = (*sender)->offer(std::move(batch));
    if (!offered)
        return std::unexpected(std::move(offered.error()));
    return count;
}

std::expected<std::size_t, std::string> append_log_batch(std::span<LogInputView const> entries,
                                                         std::shared_ptr<void const> texts)
{
    auto count = entries.size();
    if (count == 0)
        return 0;
    if (count > MAX_BATCH_ENTRIES)
        return std::unexpected(str_cat("log batch exceeds maximum entry count: ", count, " > ", MAX_BATCH_ENTRIES));
    if (auto pending = pending_batch(entries, texts))
        return queue_batch(std::move(*pending), count);
    auto batch = serialize_log_batch(entries);
    if (!batch)
        return std::unexpected(std::move(batch.error()));
    if (batch->size() > MAX_BATCH_BYTES)
        return std::unexpected(
            str_cat("log batch exceeds maximum byte size: ", batch->size(), " > ", MAX_BATCH_BYTES));
    return queue_batch(std::move(*batch), count);
}

std::expected<std::size_t, std::string> append_log_batch(std::span<LogInput const> entries)
{
    return append_log_batch(views_of(entries));
}

bool wait_for_queued_log_batches(std::chrono::milliseconds timeout)
{
    auto writer = log_batch_sender().with_locked([](BatchSender& stored) { return stored.writer; });
    return !writer || !*writer || (*writer)->wait_until_written(timeout);
}

void shutdown_logging(std::chrono::milliseconds timeout)
{
    auto sender = log_batch_sender().with_locked([](BatchSender& stored) {
        stored.shut_down = true;
        return stored.writer;
    });
    if (!sender || !*sender)
        return;
    if (!(*sender)->shutdown(timeout)) {
        static constexpr std::string_view LINE = "[logging] log batches still queued at exit were not written\n";
        std::fwrite(LINE.data(), 1, LINE.size(), stderr);
    }
}

} // namespace logging
