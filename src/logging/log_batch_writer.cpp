#include "logging/log_batch_writer.h"

#include "logging/log_serializer.h"
#include "logging/log_writer.h"

#include "support/poisonable_mutex.h"
#include "support/process_threads.h"
#include "support/str_cat.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace logging {

struct LogBatchWriter::Shared {
    explicit Shared(std::size_t capacity, WriteBatch write_batch) : queue(capacity), write(std::move(write_batch)) {}

    runtime::BoundedQueue<std::string> queue;
    WriteBatch write;
    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;
};

static void run_writer(std::shared_ptr<LogBatchWriter::Shared> shared)
{
    pthread_setname_np(pthread_self(), WRITER_THREAD_NAME);
    while (auto batch = shared->queue.receive()) {
        auto written = shared->write(*batch);
        if (!written) {
            auto line = str_cat("[logging] background batch write failed: ", written.error(), "\n");
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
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

std::expected<void, std::string> LogBatchWriter::offer(std::string batch)
{
    auto sent = m_shared->queue.send_for(std::move(batch), std::chrono::seconds(0));
    if (sent)
        return {};
    switch (sent.error()) {
    case runtime::QueueError::Full:
        return std::unexpected(std::string("log batch queue is full"));
    case runtime::QueueError::Closed:
        return std::unexpected(std::string("log batch writer is unavailable"));
    }
    std::unreachable();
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

std::expected<std::size_t, std::string> append_log_batch(std::span<LogInputView const> entries)
{
    auto count = entries.size();
    if (count == 0)
        return 0;
    if (count > MAX_BATCH_ENTRIES)
        return std::unexpected(str_cat("log batch exceeds maximum entry count: ", count, " > ", MAX_BATCH_ENTRIES));
    auto batch = serialize_log_batch(entries);
    if (!batch)
        return std::unexpected(std::move(batch.error()));
    if (batch->size() > MAX_BATCH_BYTES)
        return std::unexpected(
            str_cat("log batch exceeds maximum byte size: ", batch->size(), " > ", MAX_BATCH_BYTES));
    auto sender = batch_sender();
    if (!sender)
        return std::unexpected(std::move(sender.error()));
    auto offered = (*sender)->offer(std::move(*batch));
    if (!offered)
        return std::unexpected(std::move(offered.error()));
    return count;
}

std::expected<std::size_t, std::string> append_log_batch(std::span<LogInput const> entries)
{
    std::vector<LogInputView> views;
    views.reserve(entries.size());
    for (auto const& entry : entries)
        views.push_back(view_of(entry));
    return append_log_batch(views);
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
