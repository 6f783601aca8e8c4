#include "template_package_broker/package/extraction_workers.h"

#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/package_errors.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

namespace template_package_broker::package {

namespace cancel = foundation::execution_cancel;

// NB: Jobs reach the workers a few at a time: a small file is written in a few microseconds, and waking a worker
// for each, and the submitting thread again for the room it left, would cost more than the writing.
static constexpr std::size_t BATCH_JOBS = 8;

struct ExtractionWorkers::Shared {
    explicit Shared(std::size_t queued) : queued(std::max(queued, BATCH_JOBS)) {}

    void record(std::size_t index, std::string error)
    {
        if (!failure || index < failure->first)
            failure = ExtractionFailure { index, std::move(error) };
    }

    [[nodiscard]] bool failed_before(std::size_t index) const { return failure && failure->first < index; }

    void run_worker();

    std::size_t const queued;
    std::optional<cancel::Cancellation> const token = cancel::current();
    std::mutex mutex;
    std::condition_variable work_ready; // a job waits, or the workers are to end
    std::condition_variable room;       // a job was taken
    std::deque<std::pair<std::size_t, ExtractionJob>> jobs; // guarded by mutex, as is everything below
    std::optional<ExtractionFailure> failure;
    bool ending = false;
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

void ExtractionWorkers::Shared::run_worker()
{
    std::optional<cancel::detail::InstalledToken> installed;
    if (token)
        installed.emplace(*token);
    auto const buffer = std::make_unique_for_overwrite<std::uint8_t[]>(cancel::CHUNK_BYTES);
    std::unique_lock lock(mutex);
    for (;;) {
        work_ready.wait(lock, [&] { return !jobs.empty() || ending; });
        if (jobs.empty())
            return;
        auto [index, job] = std::move(jobs.front());
        jobs.pop_front();
        if (jobs.size() + BATCH_JOBS <= queued)
            room.notify_one(); // a whole batch fits again
        if (failed_before(index))
            continue;
        lock.unlock();
        auto result = run_job(job, std::span<std::uint8_t>(buffer.get(), cancel::CHUNK_BYTES));
        job = nullptr; // its descriptor closes outside the lock
        lock.lock();
        if (!result)
            record(index, std::move(result.error()));
    }
}

ExtractionWorkers::ExtractionWorkers(unsigned threads, std::size_t queued) : m_shared(std::make_unique<Shared>(queued))
{
    if (threads < 2)
        return;
    for (unsigned i = 0; i < threads; ++i) {
        // NB: A thread the system refuses leaves the work to those already running, or to the submitting thread.
        try {
            m_threads.emplace_back([shared = m_shared.get()] { shared->run_worker(); });
        } catch (std::system_error const&) {
            break;
        }
    }
}

ExtractionWorkers::~ExtractionWorkers() { end_threads(); }

void ExtractionWorkers::end_threads()
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->ending = true;
    }
    m_shared->work_ready.notify_all();
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
}

bool ExtractionWorkers::submit(std::size_t index, ExtractionJob job)
{
    auto& shared = *m_shared;
    if (m_threads.empty()) {
        if (shared.failed_before(index))
            return false;
        if (!m_own_buffer)
            m_own_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(cancel::CHUNK_BYTES);
        auto result = run_job(job, std::span<std::uint8_t>(m_own_buffer.get(), cancel::CHUNK_BYTES));
        if (!result)
            shared.record(index, std::move(result.error()));
        return result.has_value();
    }
    m_batch.emplace_back(index, std::move(job));
    if (m_batch.size() < BATCH_JOBS)
        return true;
    return hand_over_batch();
}

bool ExtractionWorkers::hand_over_batch()
{
    auto& shared = *m_shared;
    std::unique_lock lock(shared.mutex);
    shared.room.wait(lock, [&] { return shared.jobs.size() + m_batch.size() <= shared.queued || shared.failure; });
    bool const failed = shared.failed_before(m_batch.front().first);
    if (!failed) {
        for (auto& queued : m_batch)
            shared.jobs.push_back(std::move(queued));
    }
    lock.unlock();
    m_batch.clear(); // a dropped job's descriptor closes outside the lock
    if (failed)
        return false;
    shared.work_ready.notify_all();
    return true;
}

std::optional<ExtractionFailure> ExtractionWorkers::finish()
{
    if (!m_batch.empty())
        (void)hand_over_batch(); // false only when an earlier entry failed, which the outcome says
    end_threads();
    return m_shared->failure;
}

} // namespace template_package_broker::package
