// The files of one archive written on a few threads while the thread that checks the entries goes on: that thread
// keeps every check that needs only the central directory, and every folder and file it creates, in entry order;
// a worker takes one whole file at a time (inflate, count, hash, write), handed over in batches of 8. Of the failures, the one of the lowest
// entry index is the outcome, so the result is the one that extracting the entries one after another in order
// gives: an entry after a failed one is never started, and every entry before it still runs to its end.
// At most `queued` files (at least a batch) wait for a worker, and at most a batch more is being filled, each with
// its descriptor open. Each worker runs under the cancellation
// token of the thread that made the workers. With no threads every job runs on the submitting thread as it is
// submitted. Home thread: the one that makes the workers, submits and finishes; ending joins every worker.
// Private to template_package_broker/package/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace template_package_broker::package {

// The job of one entry; the buffer is its worker's own, execution_cancel::CHUNK_BYTES long, never zero-filled.
using ExtractionJob = std::move_only_function<std::expected<void, std::string>(std::span<std::uint8_t> buffer)>;

// (entry index, error)
using ExtractionFailure = std::pair<std::size_t, std::string>;

class ExtractionWorkers {
public:
    // `threads` 0 or 1: every job runs on the submitting thread.
    explicit ExtractionWorkers(unsigned threads, std::size_t queued = 16);
    ~ExtractionWorkers();
    ExtractionWorkers(ExtractionWorkers const&) = delete;
    ExtractionWorkers& operator=(ExtractionWorkers const&) = delete;

    // Runs or queues the job of entry `index` (indices rise from call to call); waits while `queued` jobs wait.
    // False, dropping the job (and those batched with it), once an entry before them has failed: nothing from
    // there on matters then.
    bool submit(std::size_t index, ExtractionJob job);
    // Waits until every submitted job has ended; the failure of the lowest entry index, if any.
    [[nodiscard]] std::optional<ExtractionFailure> finish();

private:
    struct Shared;
    void end_threads();
    [[nodiscard]] bool hand_over_batch();

    std::unique_ptr<Shared> m_shared;
    std::vector<std::thread> m_threads;
    std::unique_ptr<std::uint8_t[]> m_own_buffer; // the submitting thread's, when it runs the jobs itself
    std::vector<std::pair<std::size_t, ExtractionJob>> m_batch; // submitted, not handed to the workers yet
};

} // namespace template_package_broker::package
