#include "template_package_broker/package/extraction_workers.h"

#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/worker_threads.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

namespace template_package_broker::package {

namespace cancel = foundation::execution_cancel;

// NB: A batch ends at a folder change, or once it holds this many files or bytes: a small file is written in a
// few microseconds, and waking a worker for each would cost more than the writing, while a folder of a few large
// files still spreads over the workers (creating them side by side costs nothing next to inflating them).
static constexpr std::size_t BATCH_FILES = 64;
static constexpr std::uint64_t BATCH_BYTES = 1024 * 1024;

static constexpr std::size_t NO_FAILURE = std::numeric_limits<std::size_t>::max();

struct ExtractionWorkers::Shared {
    explicit Shared(std::size_t queued) : queued(queued) {}

    void record(std::size_t index, std::string error)
    {
        {
            std::lock_guard lock(mutex);
            if (!failure || index < failure->first) {
                failure = ExtractionFailure { index, std::move(error) };
                first_failed.store(index, std::memory_order_relaxed);
            }
        }
        room.notify_one();
    }

    [[nodiscard]] bool failed_before(std::size_t index) const
    {
        return first_failed.load(std::memory_order_relaxed) < index;
    }

    void run_batch(Batch& batch);

    std::size_t const queued;
    // The index of `failure`, read without the lock by the workers and the submitting thread before each job.
    std::atomic<std::size_t> first_failed = NO_FAILURE;
    std::mutex mutex;
    std::condition_variable room;           // a batch was taken, or an entry failed
    std::size_t waiting = 0;                // jobs handed over and not started; guarded by mutex, as is failure
    std::optional<ExtractionFailure> failure;
};

static std::expected<void, std::string> run_job(ExtractionJob& job, std::span<std::uint8_t> buffer)
{
    // NB: The edge of a worker thread: an exception (no memory for a stream) fails that entry.
    try {
        return job(buffer);
    } catch (...) {
        return std::unexpected(std::string(STAGE_FAILED));
    }
}

void ExtractionWorkers::Shared::run_batch(Batch& batch)
{
    {
        std::lock_guard lock(mutex);
        waiting -= batch.size();
    }
    room.notify_one();
    std::unique_ptr<std::uint8_t[]> buffer;
    try {
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(cancel::CHUNK_BYTES);
    } catch (std::bad_alloc const&) {
        record(batch.front().first, std::string(STAGE_FAILED));
        return;
    }
    for (auto& [index, job] : batch) {
        if (failed_before(index))
            return;
        auto result = run_job(job, std::span<std::uint8_t>(buffer.get(), cancel::CHUNK_BYTES));
        job = nullptr; // what it holds goes before the next file
        if (!result) {
            record(index, std::move(result.error()));
            return;
        }
    }
}

ExtractionWorkers::ExtractionWorkers(unsigned threads, std::size_t queued)
    : m_shared(std::make_unique<Shared>(queued)), m_group(foundation::package_worker_group(threads))
{
}

ExtractionWorkers::~ExtractionWorkers() = default;

bool ExtractionWorkers::submit(std::size_t index, std::string_view folder, std::uint64_t bytes, ExtractionJob job)
{
    bool const cut = !m_batch.empty()
        && (folder != m_batch_folder || m_batch.size() >= BATCH_FILES || m_batch_bytes >= BATCH_BYTES);
    if ((cut && !hand_over_batch()) || m_shared->failed_before(index))
        return false;
    if (m_batch.empty()) {
        m_batch_folder = folder;
        m_batch_bytes = 0;
    }
    m_batch.emplace_back(index, std::move(job));
    m_batch_bytes += bytes;
    return true;
}

bool ExtractionWorkers::hand_over_batch()
{
    auto& shared = *m_shared;
    auto batch = std::move(m_batch);
    m_batch.clear();
    {
        std::unique_lock lock(shared.mutex);
        shared.room.wait(lock, [&] {
            return shared.waiting == 0 || shared.waiting + batch.size() <= shared.queued || shared.failure;
        });
        if (shared.failed_before(batch.front().first))
            return false;
        shared.waiting += batch.size();
    }
    // NB: The task owns the batch, so the jobs of a batch a worker dropped go with the task.
    m_group.submit([&shared, batch = std::move(batch)]() mutable { shared.run_batch(batch); });
    return true;
}

std::optional<ExtractionFailure> ExtractionWorkers::finish()
{
    if (!m_batch.empty())
        (void)hand_over_batch(); // false only when an earlier entry failed, which the outcome says
    m_group.wait();
    std::lock_guard lock(m_shared->mutex);
    return m_shared->failure;
}

} // namespace template_package_broker::package
